#include "device/limesuite_log.hpp"

#include <Logger.h>
#include <uhd/utils/log.hpp>

#include <mutex>

namespace {

constexpr const char* component = "LimeSuite";

void logThroughUhd(const lime::LogLevel level, const char* message)
{
    switch (level) {
    case lime::LOG_LEVEL_CRITICAL:
        UHD_LOG_FATAL(component, message);
        return;
    case lime::LOG_LEVEL_ERROR:
        UHD_LOG_ERROR(component, message);
        return;
    case lime::LOG_LEVEL_WARNING:
        UHD_LOG_WARNING(component, message);
        return;
    case lime::LOG_LEVEL_INFO:
        UHD_LOG_INFO(component, message);
        return;
    case lime::LOG_LEVEL_DEBUG:
        UHD_LOG_DEBUG(component, message);
        return;
    }
    // A level a later LimeSuite adds is still shown.
    UHD_LOG_INFO(component, message);
}

} // namespace

namespace vozodud {

void routeLimeSuiteLogToUhd()
{
    static std::once_flag installed;
    std::call_once(installed, [] { lime::registerLogHandler(&logThroughUhd); });
}

} // namespace vozodud
