#include "streaming/emulated_pps.hpp"

namespace vozodud {
namespace {

using Clock = EmulatedPps::Clock;

int64_t pulseIndex(Clock::time_point time)
{
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

Clock::time_point pulseTime(int64_t index)
{
    return Clock::time_point(std::chrono::seconds(index));
}

double secondsBetween(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace

uhd::time_spec_t EmulatedPps::timeAtLastPulse(
    const uhd::time_spec_t& deviceNow, Clock::time_point now)
{
    const int64_t pulse = pulseIndex(now);
    std::lock_guard<std::mutex> lock(latchLock);
    if (pulse != latchedPulse) {
        latchedPulse = pulse;
        latchedTime = deviceNow - uhd::time_spec_t(secondsBetween(pulseTime(pulse), now));
    }
    return latchedTime;
}

uhd::time_spec_t EmulatedPps::timeToSetNow(
    const uhd::time_spec_t& timeAtNextPulse, Clock::time_point now)
{
    const Clock::time_point nextPulse = pulseTime(pulseIndex(now) + 1);
    return timeAtNextPulse - uhd::time_spec_t(secondsBetween(now, nextPulse));
}

} // namespace vozodud
