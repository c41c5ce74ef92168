#pragma once
// Callers' timeouts (seconds, any double) turned into the counts the library
// and the waits take. A negative or NaN timeout means "do not wait"; one too
// large for the count saturates instead of wrapping into a negative or
// meaningless wait.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace vozodud {

// Seconds scaled and truncated toward zero, clamped to [0, INT32_MAX].
inline int32_t clampedTimeoutCount(double seconds, double unitsPerSecond)
{
    const double units = seconds * unitsPerSecond;
    if (!(units > 0.0)) // negative, zero or NaN
        return 0;
    constexpr double largest = static_cast<double>(std::numeric_limits<int32_t>::max());
    return units >= largest ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(units);
}

// What the library's stream calls take.
inline long timeoutMilliseconds(double seconds)
{
    return clampedTimeoutCount(seconds, 1e3);
}

// What the streamers' own waits measure against.
inline std::chrono::microseconds timeoutMicroseconds(double seconds)
{
    return std::chrono::microseconds(clampedTimeoutCount(seconds, 1e6));
}

// One call's timeout over its waits. The clock is read only once the call
// has had to wait: most calls never do, and a clock read costs as much as
// the rest of such a call. The timeout then runs from that moment, so a
// call lasts at most about twice its timeout, as a B210's recv, whose
// timeout holds for each packet.
class CallDeadline
{
public:
    using Clock = std::chrono::steady_clock;

    explicit CallDeadline(double seconds) : seconds(seconds) {}

    // The deadline, set now if it was not yet.
    Clock::time_point at()
    {
        if (!deadline)
            deadline = Clock::now() + timeoutMicroseconds(seconds);
        return *deadline;
    }
    bool passed() { return Clock::now() >= at(); }
    // What a library read may wait: the whole timeout until the call has waited.
    long readMilliseconds() const
    {
        if (!deadline)
            return timeoutMilliseconds(seconds);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
        return std::max<long>(0, static_cast<long>(left.count()));
    }

private:
    double seconds;
    std::optional<Clock::time_point> deadline;
};

} // namespace vozodud
