#pragma once
// Where a receiving chip's sample counter is between the packets the host
// has seen. LimeSuite keeps only the first sample of the last packet that
// arrived, and a packet arrives only after the board counted past its last
// sample, sent the rest of its transfer and crossed the link: the board's
// counter always runs ahead of what has arrived. Each packet seen bounds the
// counter from below at the moment it was seen; the tightest bound, carried
// on by the host's clock at the tick rate, is the estimate. Bounds age out
// after a second or so, so that a board whose crystal runs slower than the
// host's clock is followed rather than outrun.

#include <chrono>
#include <cstdint>

namespace lime_compat {

class CounterEstimate
{
public:
    using Clock = std::chrono::steady_clock;

    // Forgets every bound (the counter restarted, or its rate changed);
    // answers stay at least `floor`.
    void restart(uint64_t floor);
    // The counter had reached `counterAtLeast` by `seenAt`.
    void observe(uint64_t counterAtLeast, Clock::time_point seenAt, double rate);
    // The counter at `time`: never below a bound, nor below an earlier answer.
    uint64_t at(Clock::time_point time, double rate);

private:
    double ticksSinceOrigin(Clock::time_point time, double rate) const;

    bool bounded = false;
    Clock::time_point origin{};
    uint64_t originCounter = 0;
    // The most the counter was found ahead of originCounter plus the ticks
    // since origin: in the current stretch of bounds and in the one before.
    double leadNow = 0;
    double leadBefore = 0;
    Clock::time_point stretchStart{};
    uint64_t floor = 0;
};

} // namespace lime_compat
