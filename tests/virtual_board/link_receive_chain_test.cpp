// Which way the NCOs shift, from CMIX_SC, CMIX_BYP and (receive only) the
// chip's MASK, the way LMS7_Device::GetNCOFreq reads them.

#include "virtual_board/receive_chain.hpp"
#include "virtual_board/tsp_mixer.hpp"

#include <gtest/gtest.h>

#include <map>

namespace {

// One setting of the mixer bits and the sign it must give; the size of the shift is the same in
// every case that has one.
struct NcoCase
{
    bool transmit;
    unsigned mask;
    bool spectrumControl; // CMIX_SC_RXTSP / CMIX_SC_TXTSP
    bool bypass;          // CMIX_BYP_RXTSP / CMIX_BYP_TXTSP
    int expectedSign;     // of the shift; 0: none
};

class LinkReceiveChain : public testing::TestWithParam<NcoCase>
{
};

TEST_P(LinkReceiveChain, NcoShiftSignFollowsLimeSuitesReading)
{
    const NcoCase c = GetParam();
    const uint16_t mixer = c.transmit ? 0x0208 : 0x040C;
    const uint16_t nco = c.transmit ? 0x0240 : 0x0440;
    // These registers stand in for the chip. The mixer word carries the spectrum control in bit 13
    // and the bypass in bit 8 for transmit or bit 7 for receive, so the two directions cannot
    // share one value.
    std::map<uint16_t, uint16_t> registers{
        {0x002F, uint16_t(0x3840 | c.mask)},
        {mixer, uint16_t((c.spectrumControl ? 1 << 13 : 0) | (c.bypass ? 1 << (c.transmit ? 8 : 7) : 0))},
        {nco, 0},                                    // FCW mode, word 0
        {uint16_t(nco + 2), 0x0100}, {uint16_t(nco + 3), 0x0000} // 2^24 / 2^32 of the TSP clock
    };
    // An address not in the map reads as zero, and the channel argument is ignored. The lambda
    // holds `registers` by reference, so the map must outlive it.
    const virtual_board::RegisterReader read = [&](uint16_t address, int) {
        const auto it = registers.find(address);
        return it == registers.end() ? uint16_t(0) : it->second;
    };
    const double shift = c.transmit ? virtual_board::mixerShiftHz(read, true, 0)
                                    : virtual_board::readReceiveChain(read, 0).ncoShiftHz;
    // The clock is read through the same registers, so the test fixes the ratio and the sign, not
    // an absolute frequency: 2^24 / 2^32 = 1/256. An expected sign of 0 demands no shift at all.
    const double magnitude = virtual_board::tspClockHz(read, c.transmit) / 256.0;
    EXPECT_DOUBLE_EQ(shift, c.expectedSign * magnitude);
}

// On receive, mask 0 flips the sign that mask 1 gives for the same spectrum control; bypass wins
// over both.
INSTANTIATE_TEST_SUITE_P(, LinkReceiveChain,
                         testing::Values(NcoCase{false, 1, false, false, +1}, NcoCase{false, 1, true, false, -1},
                                         NcoCase{false, 0, false, false, -1}, NcoCase{false, 0, true, false, +1},
                                         NcoCase{false, 1, false, true, 0}, NcoCase{false, 0, true, true, 0},
                                         // transmit: no mask-revision inversion
                                         NcoCase{true, 1, false, false, +1}, NcoCase{true, 1, true, false, -1},
                                         NcoCase{true, 0, false, false, +1}, NcoCase{true, 0, true, false, -1},
                                         NcoCase{true, 1, true, true, 0}, NcoCase{true, 0, false, true, 0}));

} // namespace
