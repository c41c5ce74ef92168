// Which way the receive NCO shifts, from CMIX_SC_RXTSP, CMIX_BYP_RXTSP and
// the chip's MASK, the way LMS7_Device::GetNCOFreq reads them.

#include "virtual_board/receive_chain.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

struct NcoCase
{
    unsigned mask;
    bool spectrumControl; // CMIX_SC_RXTSP
    bool bypass;          // CMIX_BYP_RXTSP
    int expectedSign;     // of the shift; 0: none
};

class LinkReceiveChain : public testing::TestWithParam<NcoCase>
{
};

TEST_P(LinkReceiveChain, NcoShiftSignFollowsLimeSuitesReading)
{
    const NcoCase c = GetParam();
    std::map<uint16_t, uint16_t> registers{
        {0x002F, uint16_t(0x3840 | c.mask)},
        {0x040C, uint16_t((c.spectrumControl ? 1 << 13 : 0) | (c.bypass ? 1 << 7 : 0))},
        {0x0440, 0},                       // FCW mode, word 0
        {0x0442, 0x0100}, {0x0443, 0x0000} // 2^24 / 2^32 of the TSP clock
    };
    const virtual_board::RegisterReader read = [&](uint16_t address, int) {
        const auto it = registers.find(address);
        return it == registers.end() ? uint16_t(0) : it->second;
    };
    const double shift = virtual_board::readReceiveChain(read, 0).ncoShiftHz;
    const double magnitude = virtual_board::tspClockHz(read, false) / 256.0;
    EXPECT_DOUBLE_EQ(shift, c.expectedSign * magnitude);
}

INSTANTIATE_TEST_SUITE_P(, LinkReceiveChain,
                         testing::Values(NcoCase{1, false, false, +1}, NcoCase{1, true, false, -1},
                                         NcoCase{0, false, false, -1}, NcoCase{0, true, false, +1},
                                         NcoCase{1, false, true, 0}, NcoCase{0, true, true, 0}));

} // namespace
