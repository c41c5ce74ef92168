#include "device/limesuite_log.hpp"

#include <Logger.h>
#include <uhd/utils/log.hpp>

#include <mutex>
#include <thread>

namespace {

constexpr const char* component = "LimeSuite";

uhd::log::severity_level uhdLevel(const lime::LogLevel level)
{
    switch (level) {
    case lime::LOG_LEVEL_CRITICAL: return uhd::log::fatal;
    case lime::LOG_LEVEL_ERROR: return uhd::log::error;
    case lime::LOG_LEVEL_WARNING: return uhd::log::warning;
    case lime::LOG_LEVEL_INFO: return uhd::log::info;
    case lime::LOG_LEVEL_DEBUG: return uhd::log::debug;
    }
    return uhd::log::info; // a level a later LimeSuite adds is still shown
}

void logThroughUhd(const lime::LogLevel level, const char* message)
{
    // What each UHD_LOG_<level> macro expands to, the level chosen here at
    // run time.
    _UHD_LOG_INTERNAL(component, uhdLevel(level)) << message;
}

} // namespace

namespace vozodud {

void routeLimeSuiteLogToUhd()
{
    static std::once_flag installed;
    std::call_once(installed, [] { lime::registerLogHandler(&logThroughUhd); });
}

} // namespace vozodud
