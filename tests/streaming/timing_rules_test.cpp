// The host-side time rules of the streamers, which need no board: how
// callers' timeouts become wait counts, and the emulated pulse-per-second.

#include "streaming/emulated_pps.hpp"
#include "streaming/timeouts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

constexpr int32_t int32Max = std::numeric_limits<int32_t>::max();

struct TimeoutCase
{
    double seconds;
    long milliseconds;
    int64_t microseconds;
};

TEST(Timeouts, ClampToTheRepresentableRangeInsteadOfWrapping)
{
    const TimeoutCase cases[] = {
        {0.1, 100, 100000},
        {0.0005, 0, 500}, // below 1 ms: the library gets 0 ms
        {0.0, 0, 0},
        {-1.0, 0, 0}, // negative: do not wait
        {std::nan(""), 0, 0},
        {3000.0, 3000000, int32Max}, // fits in ms, not in us
        {1e12, int32Max, int32Max},
        {std::numeric_limits<double>::infinity(), int32Max, int32Max},
        {-std::numeric_limits<double>::infinity(), 0, 0},
    };
    for (const TimeoutCase& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(vozodud::timeoutMilliseconds(c.seconds), c.milliseconds);
        EXPECT_EQ(vozodud::timeoutMicroseconds(c.seconds).count(), c.microseconds);
    }
}

using Clock = vozodud::EmulatedPps::Clock;

Clock::time_point at(double seconds)
{
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
}

TEST(EmulatedPps, LatchesTheDeviceTimeOfTheLastWholeSecond)
{
    vozodud::EmulatedPps pps;
    // Host second 100 began 0.25 s ago; the device read 7.25 s.
    const auto first = pps.timeAtLastPulse(uhd::time_spec_t(7.25), at(100.25));
    EXPECT_NEAR(first.get_real_secs(), 7.0, 1e-9);
    // Later in the same second the latch holds, whatever the device reads now.
    EXPECT_EQ(pps.timeAtLastPulse(uhd::time_spec_t(50.0), at(100.9)), first);
    // The next pulse latches anew.
    EXPECT_NEAR(pps.timeAtLastPulse(uhd::time_spec_t(8.5), at(101.5)).get_real_secs(), 8.0, 1e-9);
}

TEST(EmulatedPps, TimeSetNowReadsTheWrittenValueAtTheNextPulse)
{
    // 0.3 s before the next pulse: set 5.0 - 0.3 now; 0.0 becomes negative.
    EXPECT_NEAR(vozodud::EmulatedPps::timeToSetNow(uhd::time_spec_t(5.0), at(41.7)).get_real_secs(),
        4.7, 1e-9);
    EXPECT_NEAR(vozodud::EmulatedPps::timeToSetNow(uhd::time_spec_t(0.0), at(41.7)).get_real_secs(),
        -0.3, 1e-9);
}

} // namespace
