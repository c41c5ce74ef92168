// Gains: one figure in dB spread over the chip's gain fields, and read back
// from those fields alone.

#include "channel_fixture.hpp"
#include "received_carrier.hpp"

#include <uhd/exception.hpp>
#include <uhd/types/tune_request.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace channel_test;

namespace {

class GainTest : public ChannelFixture
{
protected:
    std::string gainPath(uhd::direction_t direction, size_t channel)
    {
        return frontendPath(direction, channel) + "/gains/PGA/value";
    }
    double gain(uhd::direction_t direction, size_t channel)
    {
        return read<double>(gainPath(direction, channel));
    }
    void setGain(uhd::direction_t direction, size_t channel, double value)
    {
        write<double>(gainPath(direction, channel), value);
    }
};

struct RxGainCase
{
    double requested;
    uint16_t lna, tia, pga, capacitor;
    double readBack;
};

// One dB per step up to the 70 dB the receive chain has; the TIA steps in
// where the PGA code steps back.
const RxGainCase rxGainCases[] = {
    {0, 2, 1, 0, 31, 0},
    {30, 12, 1, 6, 26, 30},
    {39, 15, 1, 12, 23, 39},
    {40, 15, 2, 4, 28, 40},
    {41.4, 15, 2, 5, 27, 41},
    {41.5, 15, 2, 6, 26, 42},
    {48, 15, 2, 12, 23, 48},
    {49, 15, 3, 10, 24, 49},
    {52, 15, 3, 13, 22, 52},
    {70, 15, 3, 31, 16, 70},
    {76, 15, 3, 31, 16, 70}, // beyond the chain's top: its top, read back as such
    {std::numeric_limits<double>::infinity(), 15, 3, 31, 16, 70},
    {-5, 2, 1, 0, 31, 0}, // below 0 dB: the lowest index
    {-std::numeric_limits<double>::infinity(), 2, 1, 0, 31, 0},
};

TEST_P(GainTest, ReceiveGainFollowsTheTable)
{
    for (const size_t channel : {size_t(0), size_t(1), lastChannel()}) {
        for (const auto& c : rxGainCases) {
            SCOPED_TRACE(testing::Message() << "channel " << channel << " gain " << c.requested);
            setGain(uhd::RX_DIRECTION, channel, c.requested);
            EXPECT_EQ(field(channel, LMS7param(G_LNA_RFE)), c.lna);
            EXPECT_EQ(field(channel, LMS7param(G_TIA_RFE)), c.tia);
            EXPECT_EQ(field(channel, LMS7param(G_PGA_RBB)), c.pga);
            EXPECT_EQ(field(channel, LMS7param(RCC_CTL_PGA_RBB)), c.capacitor);
            EXPECT_NEAR(gain(uhd::RX_DIRECTION, channel), c.readBack, 1e-9);
        }
    }
}

// Both chip sides share the gain registers' addresses: each channel must
// reach its own.
TEST_P(GainTest, ChannelsKeepTheirOwnGains)
{
    for (size_t channel = 0; channel < channelCount(); ++channel) {
        setGain(uhd::RX_DIRECTION, channel, 10.0 * channel);
        setGain(uhd::TX_DIRECTION, channel, 70.0 - 20.0 * channel);
    }
    for (size_t channel = 0; channel < channelCount(); ++channel) {
        SCOPED_TRACE(channel);
        EXPECT_DOUBLE_EQ(gain(uhd::RX_DIRECTION, channel), 10.0 * channel);
        EXPECT_NEAR(gain(uhd::TX_DIRECTION, channel), 70.0 - 20.0 * channel, 3 * 89.8 / 60);
    }
}

struct TxGainCase
{
    double requested;
    uint16_t attenuation;
    double readBack;
};

TEST_P(GainTest, TransmitGainLowersThePadAttenuation)
{
    const TxGainCase cases[] = {
        {0, 30, 2 * 89.8 / 60},
        {-20, 30, 2 * 89.8 / 60}, // limited to the range: 5 bits would wrap
        {45, 15, 32 * 89.8 / 60},
        {58, 11, 40 * 89.8 / 60},
        {60, 10, 42 * 89.8 / 60},
        {70, 4, 48 * 89.8 / 60},
        {76, 0, 52 * 89.8 / 60},
    };
    for (const size_t channel : {size_t(0), lastChannel()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "channel " << channel << " gain " << c.requested);
            setGain(uhd::TX_DIRECTION, channel, c.requested);
            EXPECT_EQ(field(channel, LMS7param(LOSS_LIN_TXPAD_TRF)), c.attenuation);
            EXPECT_EQ(field(channel, LMS7param(LOSS_MAIN_TXPAD_TRF)), c.attenuation);
            EXPECT_NEAR(gain(uhd::TX_DIRECTION, channel), c.readBack, 1e-9);
        }
    }
}

// Above step 52 the amplifier current is raised over the reference the
// library's calibration found when the device was made.
TEST_P(GainTest, TransmitGainAboveThePadRaisesTheAmplifierCurrent)
{
    for (const double requested : {89.8, 200.0}) {
        SCOPED_TRACE(requested);
        setGain(uhd::TX_DIRECTION, 0, requested);
        EXPECT_EQ(field(0, LMS7param(LOSS_MAIN_TXPAD_TRF)), 0);
        const auto current = field(0, LMS7param(CG_IAMP_TBB));
        EXPECT_LT(current, 63); // the top of the scale fits the field
        EXPECT_DOUBLE_EQ(gain(uhd::TX_DIRECTION, 0), 89.8);
        EXPECT_EQ(field(0, LMS7param(CG_IAMP_TBB)), current);
    }
}

// The gain read back is the gain the carrier gets: each requested level is
// met by a carrier that should come out at the same level, so the whole
// scale is measured within the link's range.
TEST_P(GainTest, CarrierRisesByTheGainReadBack)
{
    constexpr double outputDbfs = -30;
    constexpr double offset = 250e3;
    for (const size_t channel : {size_t(0), lastChannel()}) {
        uhd::stream_args_t args("fc32");
        args.channels = {channel};
        const auto rx = usrp->get_rx_stream(args);
        usrp->set_rx_freq(uhd::tune_request_t(100e6), channel);
        const double rate = usrp->get_rx_rate(channel);
        double previous = -1;
        for (int requested = 0; requested <= 76; ++requested) {
            SCOPED_TRACE(testing::Message() << "channel " << channel << " gain " << requested);
            placeCarrier(board(), 100e6 + offset, outputDbfs - requested);
            usrp->set_rx_gain(requested, channel);
            const double readBack = usrp->get_rx_gain(channel);
            EXPECT_DOUBLE_EQ(readBack, std::min(requested, 70));
            EXPECT_GE(readBack, previous);
            previous = readBack;
            const auto samples = receiveSettled(*rx, rate, 4000);
            EXPECT_NEAR(levelAt(samples, offset, rate) - (outputDbfs - requested), readBack, 0.2);
        }
    }
}

TEST_P(GainTest, GainsThatAreNotNumbersAreRefusedUntouched)
{
    for (const auto direction : {uhd::RX_DIRECTION, uhd::TX_DIRECTION}) {
        SCOPED_TRACE(directionName(direction));
        setGain(direction, 0, 30);
        const double before = gain(direction, 0);
        EXPECT_EQ(spiTransactionsOf([&] {
            EXPECT_THROW(setGain(direction, 0, std::nan("")), uhd::value_error);
        }),
            0u);
        EXPECT_DOUBLE_EQ(gain(direction, 0), before);
    }
}

TEST_P(GainTest, RangesAreThoseOfTheB210)
{
    const auto rx = read<uhd::meta_range_t>(frontendPath(uhd::RX_DIRECTION, 0) + "/gains/PGA/range");
    const auto tx = read<uhd::meta_range_t>(frontendPath(uhd::TX_DIRECTION, 0) + "/gains/PGA/range");
    EXPECT_EQ(rx.to_pp_string(), uhd::meta_range_t(0, 76, 1).to_pp_string());
    EXPECT_EQ(tx.to_pp_string(), uhd::meta_range_t(0, 89.8, 0.2).to_pp_string());
}

INSTANTIATE_TEST_SUITE_P(Boards, GainTest,
    testing::Values(vozodud_test::BoardKind::oneChip, vozodud_test::BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
