#include "device/vozodud_impl.hpp"
#include "streaming/device_time.hpp"

#include <cmath>

namespace vozodud {
namespace {

// UHD's tick conversion divides by the whole part of the rate; a board that
// reports no usable rate yet (before any sample rate is set) must not crash it.
bool usableRate(double rate)
{
    return std::isfinite(rate) && rate >= 1.0;
}

} // namespace

uint64_t timeToTicks(lime_compat::Connection& connection, const uhd::time_spec_t& time)
{
    const double rate = connection.GetHardwareTimestampRate();
    if (!usableRate(rate))
        return 0;
    // A negative time wraps, as the board's counter does: the device time a
    // wrapped count stands for reads back negative through ticksToTime.
    return static_cast<uint64_t>(time.to_ticks(rate));
}

uhd::time_spec_t ticksToTime(lime_compat::Connection& connection, uint64_t ticks)
{
    const double rate = connection.GetHardwareTimestampRate();
    if (!usableRate(rate))
        return uhd::time_spec_t(0.0);
    return uhd::time_spec_t::from_ticks(static_cast<long long>(ticks), rate);
}

} // namespace vozodud

uhd::time_spec_t vozodud_impl::getTime(const std::string& name)
{
    if (name == "NOW")
        return vozodud::ticksToTime(*connection, connection->GetHardwareTimestamp());
    if (name == "PPS") {
        const auto now = vozodud::EmulatedPps::Clock::now();
        const uhd::time_spec_t deviceNow =
            vozodud::ticksToTime(*connection, connection->GetHardwareTimestamp());
        return emulatedPps.timeAtLastPulse(deviceNow, now);
    }
    return uhd::time_spec_t(0.0);
}

void vozodud_impl::setTime(const std::string& name, const uhd::time_spec_t& time)
{
    if (name == "NOW") {
        connection->SetHardwareTimestamp(vozodud::timeToTicks(*connection, time));
    } else if (name == "PPS") {
        const auto now = vozodud::EmulatedPps::Clock::now();
        const uhd::time_spec_t setNow = vozodud::EmulatedPps::timeToSetNow(time, now);
        connection->SetHardwareTimestamp(vozodud::timeToTicks(*connection, setNow));
    }
    // "CMD" (timed commands) is accepted and ignored: commands act at once.
}
