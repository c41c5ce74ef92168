#include "device/vozodud_impl.hpp"
#include "streaming/device_time.hpp"

namespace vozodud {

uint64_t timeToTicks(lime_compat::Connection& connection, const uhd::time_spec_t& time)
{
    return timeToTicks(connection.GetHardwareTimestampRate(), time);
}

uhd::time_spec_t ticksToTime(lime_compat::Connection& connection, uint64_t ticks)
{
    return ticksToTime(connection.GetHardwareTimestampRate(), ticks);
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
