#pragma once
// Callers' timeouts (seconds, any double) turned into the counts the library
// and the waits take. A negative or NaN timeout means "do not wait"; one too
// large for the count saturates instead of wrapping into a negative or
// meaningless wait.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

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

} // namespace vozodud
