// The radio state every channel of a freshly made device starts in.

#include "channel_fixture.hpp"

#include <uhd/stream.hpp>

using namespace channel_test;
using vozodud_test::captureStdout;
using vozodud_test::errorText;

namespace {

class InitialStateTest : public ChannelFixture
{
};

TEST_P(InitialStateTest, EveryChannelStartsTheSame)
{
    for (size_t channel = 0; channel < channelCount(); ++channel) {
        SCOPED_TRACE(channel);
        for (const auto direction : {uhd::RX_DIRECTION, uhd::TX_DIRECTION}) {
            SCOPED_TRACE(directionName(direction));
            EXPECT_NEAR(rate(direction, channel), 10e6, 1.0);
            EXPECT_DOUBLE_EQ(read<double>(frontendPath(direction, channel) + "/bandwidth/value"), 30e6);
            EXPECT_DOUBLE_EQ(read<double>(dspPath(direction, channel) + "/freq/value"), 0.0);
            // The common clock's full range.
            EXPECT_EQ(rangeStarts(read<uhd::meta_range_t>(dspPath(direction, channel) + "/rate/range")),
                (std::vector<double>{kind() == vozodud_test::BoardKind::twoChip ? 2.5e6 : 1e5}));
        }
        EXPECT_TRUE(read<bool>(frontendPath(uhd::RX_DIRECTION, channel) + "/dc_offset/enable"));
        EXPECT_EQ(field(channel, LMS7param(CMIX_BYP_RXTSP)), 1);
        EXPECT_EQ(field(channel, LMS7param(CMIX_BYP_TXTSP)), 1);
        EXPECT_EQ(field(channel, LMS7param(SEL_PATH_RFE)), 2); // LNAL
        EXPECT_EQ(field(channel, LMS7param(SEL_BAND1_TRF)), 1);
        EXPECT_EQ(field(channel, LMS7param(SEL_BAND2_TRF)), 0);
        // Neutral IQ corrections and no transmit DC offset.
        EXPECT_EQ(field(channel, LMS7param(GC_BYP_RXTSP)), 1);
        EXPECT_EQ(field(channel, LMS7param(PH_BYP_RXTSP)), 1);
        EXPECT_EQ(field(channel, LMS7param(GC_BYP_TXTSP)), 1);
        EXPECT_EQ(field(channel, LMS7param(PH_BYP_TXTSP)), 1);
        EXPECT_EQ(field(channel, LMS7param(DC_BYP_TXTSP)), 1);
    }
    // 10 MS/s divides the TSP clock of the 80 MHz clock generator: it stays.
    EXPECT_NEAR(clockGenerator(lastChannel()), 80e6, 1.0);
}

// The initial settings tune and select every path, which would queue a
// calibration each: none may be left for the first stream to run.
TEST_P(InitialStateTest, NoCalibrationIsPending)
{
    const auto streamCreation = [this] {
        return spiTransactionsOf([this] {
            device->get_rx_stream(uhd::stream_args_t("fc32", "sc16"));
        });
    };
    const uint64_t fresh = streamCreation();
    write<double>(frontendPath(uhd::RX_DIRECTION, 0) + "/freq/value", 100e6);
    const uint64_t withCalibration = streamCreation();
    EXPECT_GT(withCalibration, 2 * fresh);
}

// A master clock divided by eight is met exactly, with nothing to say.
TEST_P(InitialStateTest, MasterClockRateSetsTheFirstRequests)
{
    const auto call = captureStdout([&] { openDevice("master_clock_rate=61.44e6"); });
    ASSERT_EQ(call.error, nullptr) << errorText(call.error);
    EXPECT_EQ(call.output.find("Tamrix::setSampleRate"), std::string::npos) << call.output;
    for (size_t channel = 0; channel < channelCount(); ++channel)
        for (const auto direction : {uhd::RX_DIRECTION, uhd::TX_DIRECTION})
            EXPECT_NEAR(rate(direction, channel), 7.68e6, 1.0);
    // The mode stays off with a master clock given: the range lists its divisions.
    const auto range = rangeStarts(read<uhd::meta_range_t>(dspPath(uhd::RX_DIRECTION, 0) + "/rate/range"));
    ASSERT_FALSE(range.empty());
    EXPECT_DOUBLE_EQ(range.back(), 61.44e6);
    EXPECT_TRUE(containsNear(range, 7.68e6, 0.0));
    EXPECT_FALSE(containsNear(range, 10e6, 1e3));
}

INSTANTIATE_TEST_SUITE_P(Boards, InitialStateTest,
    testing::Values(vozodud_test::BoardKind::oneChip, vozodud_test::BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
