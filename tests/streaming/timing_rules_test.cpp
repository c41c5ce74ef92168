// The host-side time rules of the streamers, which need no board: how
// callers' timeouts become wait counts, and the emulated pulse-per-second.

#include "streaming/emulated_pps.hpp"
#include "streaming/timeouts.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

// Checks pure time arithmetic with tables of inputs and expected results, then takes one emulator
// through arming, reading and loading. Lambdas stand in for the device's counter and its setter,
// so no result depends on a real clock.
constexpr int32_t int32Max = std::numeric_limits<int32_t>::max();

struct TimeoutCase
{
    double seconds;
    long milliseconds;
    int64_t microseconds;
};

TEST(Timeouts, ClampToTheRepresentableRangeInsteadOfWrapping)
{
    // Fractions are cut, not rounded up, and each unit saturates on its own: 3000 s is 3,000,000
    // ms, but its 3,000,000,000 us exceed 2,147,483,647.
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

TEST(EmulatedPps, PulsesFallOnWholeSecondsOfDeviceTime)
{
    struct PulseCase
    {
        double now, last, next;
    };
    // The last pulse is the floor, not a truncation toward zero: -2.5 gives -3. A time exactly on
    // a second counts as that pulse, so 7.0 has its next at 8.
    const PulseCase cases[] = {
        {7.25, 7, 8},
        {7.0, 7, 8},
        {0.0, 0, 1},
        {-0.000000359, -1, 0},
        {-2.5, -3, -2},
    };
    for (const PulseCase& c : cases) {
        SCOPED_TRACE(c.now);
        EXPECT_EQ(vozodud::EmulatedPps::lastPulse(uhd::time_spec_t(c.now)), uhd::time_spec_t(c.last));
        EXPECT_EQ(vozodud::EmulatedPps::nextPulse(uhd::time_spec_t(c.now)), uhd::time_spec_t(c.next));
    }
}

TEST(EmulatedPps, ALaterArmingReplacesTheLoad)
{
    vozodud::EmulatedPps pps;
    const uint64_t first = pps.arm({uhd::time_spec_t(3.0), uhd::time_spec_t(10.0)});
    const uint64_t second = pps.arm({uhd::time_spec_t(3.0), uhd::time_spec_t(20.0)});
    // Stands 0.25 s past the pulse at 3.0, so the second arming must yield 20 + 0.25.
    const auto counter = [] { return uhd::time_spec_t(3.25); };
    std::vector<double> loaded;
    const auto set = [&](const uhd::time_spec_t& time) { loaded.push_back(time.get_real_secs()); };
    // The replaced arming's number is refused without calling the setter, which the single entry
    // in `loaded` confirms at the end.
    EXPECT_FALSE(pps.carryOut(first, counter, set));
    EXPECT_DOUBLE_EQ(pps.read(counter).get_real_secs(), 20.25) << "read after the pulse, before the load";
    ASSERT_TRUE(pps.carryOut(second, counter, set));
    EXPECT_FALSE(pps.carryOut(second, counter, set)) << "a load is carried out once";
    // Exact comparison holds because 20.25 has an exact binary form.
    EXPECT_EQ(loaded, std::vector<double>{20.25}) << "loaded with what passed since the pulse";
}

} // namespace
