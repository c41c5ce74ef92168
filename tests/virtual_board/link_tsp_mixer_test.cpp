// Samples moved by a TSP mixer join from one packet to the next.

#include "virtual_board/tsp_mixer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using virtual_board::packet::Iq;

TEST(LinkTspMixer, ShiftedPacketsJoinWithoutAPhaseStep)
{
    // A constant moved by 1/8 cycle a sample: two calls of 500 samples give
    // what one call of 1000 gives, and every sample sits on the circle.
    constexpr double cycles = 0.125;
    constexpr uint64_t start = 123456789;
    std::vector<Iq> whole(1000, Iq{1000, 0}), parts = whole;
    virtual_board::shiftSamples(whole.data(), whole.size(), start, cycles, 2047);
    virtual_board::shiftSamples(parts.data(), 500, start, cycles, 2047);
    virtual_board::shiftSamples(parts.data() + 500, 500, start + 500, cycles, 2047);
    for (size_t k = 0; k < whole.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(whole[k].i, parts[k].i);
        EXPECT_EQ(whole[k].q, parts[k].q);
        const double angle = 2 * M_PI * cycles * double(start + k);
        EXPECT_NEAR(whole[k].i, 1000 * std::cos(angle), 0.6);
        EXPECT_NEAR(whole[k].q, 1000 * std::sin(angle), 0.6);
    }
}

} // namespace
