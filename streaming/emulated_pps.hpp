#pragma once
// A pulse-per-second the board does not have, emulated on the host's
// monotonic clock: one pulse at every whole second of std::chrono::steady_clock.
// UHD's set_time_unknown_pps waits for time/pps to change and then writes the
// time the next pulse should carry; a value frozen at 0 would make it fail.

#include <uhd/types/time_spec.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>

namespace vozodud {

class EmulatedPps
{
public:
    using Clock = std::chrono::steady_clock;

    // The device time at the most recent pulse, given the device time read
    // at host time `now`. Latched per pulse, so every read between two pulses
    // gives the same value, as a hardware latch would.
    uhd::time_spec_t timeAtLastPulse(const uhd::time_spec_t& deviceNow, Clock::time_point now);

    // The device time to set at host time `now` so that the device reads
    // `timeAtNextPulse` when the next pulse comes.
    static uhd::time_spec_t timeToSetNow(const uhd::time_spec_t& timeAtNextPulse,
        Clock::time_point now);

private:
    std::mutex latchLock;
    int64_t latchedPulse = -1;
    uhd::time_spec_t latchedTime{0.0};
};

} // namespace vozodud
