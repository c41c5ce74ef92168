// The samples a receive call holds for the next: what comes back out is
// what went in, in tick order, whatever was taken before more was put back.

#include "streaming/held_samples.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace {

using vozodud::HeldSamples;

// One 32-bit value per "sample", so a misplaced byte shows.
std::vector<int32_t> takeAll(HeldSamples& held, size_t channel)
{
    std::vector<int32_t> out(held.count(channel));
    EXPECT_EQ(held.take(channel, out.data(), out.size()), out.size());
    return out;
}

TEST(HeldSamples, PutBackGoesInFrontOfWhatIsLeftAfterPartTakes)
{
    HeldSamples held(2, sizeof(int32_t));
    std::vector<int32_t> run(10);
    std::iota(run.begin(), run.end(), 0);
    ASSERT_TRUE(held.putBack(1, run.data(), run.size(), 100));

    std::vector<int32_t> taken(3);
    EXPECT_EQ(held.take(1, taken.data(), taken.size()), 3u);
    EXPECT_EQ(taken, (std::vector<int32_t>{0, 1, 2}));
    EXPECT_EQ(held.firstTick(1), 103u);

    // What the caller's buffer had beyond the others goes back in front.
    const std::vector<int32_t> surplus{50, 51};
    ASSERT_TRUE(held.putBack(1, surplus.data(), surplus.size(), 101));
    EXPECT_EQ(held.firstTick(1), 101u);
    EXPECT_EQ(held.count(1), 9u);
    EXPECT_EQ(takeAll(held, 1), (std::vector<int32_t>{50, 51, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(held.count(0), 0u) << "another channel's run";

    // A take larger than the run gives the run; cleared, nothing is left.
    ASSERT_TRUE(held.putBack(0, run.data(), 4, 7));
    std::vector<int32_t> more(8, -1);
    EXPECT_EQ(held.take(0, more.data(), more.size()), 4u);
    EXPECT_EQ(more, (std::vector<int32_t>{0, 1, 2, 3, -1, -1, -1, -1}));
    ASSERT_TRUE(held.putBack(0, run.data(), 4, 7));
    held.clear();
    EXPECT_EQ(held.count(0), 0u);
}

} // namespace
