// Sample rates on the chip: power-of-two factors of the TSP clock, and the
// common-clock planning that moves the clock generator.

#include "channel_fixture.hpp"

#include <uhd/exception.hpp>

#include <cmath>
#include <limits>

using namespace channel_test;
using vozodud_test::captureStdout;
using vozodud_test::errorText;

namespace {

const std::string notPowerOfTwo = "not a power of two factor";

class SampleRateTest : public ChannelFixture
{
protected:
    uint16_t decimationCode(size_t channel) { return field(channel, LMS7param(HBD_OVR_RXTSP)); }
    uint16_t interpolationCode(size_t channel)
    {
        return field(channel, LMS7param(HBI_OVR_TXTSP));
    }
};

// Against the 20 MHz TSP clock the construction leaves.
struct FixedClockCase
{
    double requested;
    double readBack; // 0: refused, the rate stays at 10 MS/s
    bool roundedMessage;
    const char* error;
};

const FixedClockCase fixedClockCases[] = {
    {10e6, 10e6, false, nullptr},
    {5e6, 5e6, false, nullptr},
    {625e3, 625e3, false, nullptr},
    {500e3, 625e3, true, nullptr},
    {442e3, 625e3, true, nullptr},
    {441e3, 0, false, "RuntimeError: Tamrix::setSampleRate(441000) -- rate too low"},
    {400e3, 0, false, "RuntimeError: Tamrix::setSampleRate(400000) -- rate too low"},
    {14e6, 10e6, true, nullptr},
    {10.05e6, 10e6, false, nullptr},
    {15e6, 0, false, "RuntimeError: Tamrix::setSampleRate(1.5e+07) -- rate too high"},
};

TEST_P(SampleRateTest, FixedClockRoundsToAPowerOfTwoFactor)
{
    setCommonClock(false);
    for (const auto direction : {uhd::RX_DIRECTION, uhd::TX_DIRECTION}) {
        for (const size_t channel : {size_t(0), lastChannel()}) {
            for (const auto& c : fixedClockCases) {
                SCOPED_TRACE(testing::Message() << directionName(direction) << " channel "
                                                << channel << " rate " << c.requested);
                setRate(direction, channel, 10e6);
                const auto call = captureStdout([&] { setRate(direction, channel, c.requested); });
                EXPECT_EQ(errorText(call.error), c.error ? c.error : "");
                EXPECT_EQ(call.output.find(notPowerOfTwo) != std::string::npos, c.roundedMessage)
                    << call.output;
                EXPECT_NEAR(rate(direction, channel), c.readBack ? c.readBack : 10e6, 1.0);
                EXPECT_NEAR(clockGenerator(channel), 80e6, 100.0);
            }
        }
    }
}

TEST_P(SampleRateTest, FixedClockProgramsTheFactorAndKeepsTheOtherDirection)
{
    setCommonClock(false);
    const auto call = captureStdout([&] { setRate(uhd::RX_DIRECTION, 0, 500e3); });
    EXPECT_THAT(call.output, testing::StartsWith("Tamrix::setSampleRate(): not a power of two "
                                                 "factor.\nTSP Rate = 20 MHZ, Requested rate = "
                                                 "0.5 MHz.\n\n"));
    EXPECT_EQ(decimationCode(0), 4); // factor 32

    setRate(uhd::TX_DIRECTION, 0, 5e6);
    EXPECT_EQ(interpolationCode(0), 1); // factor 4
    EXPECT_EQ(decimationCode(0), 4);
    EXPECT_NEAR(rate(uhd::RX_DIRECTION, 0), 625e3, 1.0);
    EXPECT_NEAR(rate(uhd::TX_DIRECTION, 0), 5e6, 1.0);
}

TEST_P(SampleRateTest, RangeListsWhatTheClocksOffer)
{
    const std::vector<double> commonClockFresh = {1e5, 6.5e7};
    EXPECT_EQ(rangeStarts(read<uhd::meta_range_t>(dspPath(uhd::RX_DIRECTION, 0) + "/rate/range")),
        commonClockFresh);

    setCommonClock(false);
    const std::vector<double> fixedClock = {625e3, 1.25e6, 2.5e6, 5e6, 10e6};
    for (const auto direction : {uhd::RX_DIRECTION, uhd::TX_DIRECTION})
        EXPECT_EQ(rangeStarts(read<uhd::meta_range_t>(
                      dspPath(direction, lastChannel()) + "/rate/range")),
            fixedClock);
}

TEST_P(SampleRateTest, CommonClockPlansBothDirections)
{
    setRate(uhd::RX_DIRECTION, 0, 10e6);
    EXPECT_NEAR(clockGenerator(0), 640e6, 100.0);
    EXPECT_EQ(decimationCode(0), 3);    // 16
    EXPECT_EQ(interpolationCode(0), 3); // 16
    EXPECT_NEAR(rate(uhd::RX_DIRECTION, 0), 10e6, 1.0);
    EXPECT_NEAR(rate(uhd::TX_DIRECTION, 0), 10e6, 1.0);

    // The transmit range now follows from the receive rate.
    const auto txRange = rangeStarts(
        read<uhd::meta_range_t>(dspPath(uhd::TX_DIRECTION, 0) + "/rate/range"));
    EXPECT_TRUE(containsNear(txRange, 5e6, 1.0));
    EXPECT_FALSE(containsNear(txRange, 3e6, 1e3));

    setRate(uhd::TX_DIRECTION, 0, 5e6);
    EXPECT_NEAR(clockGenerator(0), 640e6, 100.0);
    EXPECT_EQ(decimationCode(0), 3);    // 16
    EXPECT_EQ(interpolationCode(0), 4); // 32
    EXPECT_NEAR(rate(uhd::RX_DIRECTION, 0), 10e6, 1.0);
    EXPECT_NEAR(rate(uhd::TX_DIRECTION, 0), 5e6, 1.0);

    const auto call = captureStdout([&] { setRate(uhd::TX_DIRECTION, 0, 3e6); });
    EXPECT_EQ(call.output,
        "Tamrix::setSampleRate(Rx 10 MHz, Tx 3 MHz) Failed -- no common clock rate.\n\n");
    EXPECT_EQ(errorText(call.error), "RuntimeError: Tamrix::setSampleRate() -- no common clock rate");
    EXPECT_NEAR(rate(uhd::RX_DIRECTION, 0), 10e6, 1.0);
    EXPECT_NEAR(rate(uhd::TX_DIRECTION, 0), 5e6, 1.0);
    EXPECT_NEAR(clockGenerator(0), 640e6, 100.0);
}

struct CommonClockCase
{
    double requested;
    double clockGenerator;
    uint16_t factorCode; // both directions
};

TEST_P(SampleRateTest, CommonClockChoosesTheHighestAllowedClock)
{
    const CommonClockCase cases[] = {
        {30e6, 240e6, 0},     // 480 MHz is in the excluded band, 960 MHz too high
        {7.68e6, 491.52e6, 3}, // just above the excluded band
        {5e6, 640e6, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        openDevice();
        setRate(uhd::RX_DIRECTION, lastChannel(), c.requested);
        EXPECT_NEAR(clockGenerator(lastChannel()), c.clockGenerator, 100.0);
        EXPECT_EQ(decimationCode(lastChannel()), c.factorCode);
        EXPECT_EQ(interpolationCode(lastChannel()), c.factorCode);
        EXPECT_NEAR(rate(uhd::RX_DIRECTION, lastChannel()), c.requested, 1.0);
        EXPECT_NEAR(rate(uhd::TX_DIRECTION, lastChannel()), c.requested, 10.0);
    }
}

TEST_P(SampleRateTest, CommonClockLeavesTheFactorsAloneWhenNothingFits)
{
    int decimation = 7;
    int interpolation = 9;
    const auto call = captureStdout(
        [&] { impl->findCommonClock(4, 4, 10e6, 3e6, decimation, interpolation); });
    EXPECT_NE(call.error, nullptr);
    EXPECT_EQ(decimation, 7);
    EXPECT_EQ(interpolation, 9);
}

TEST_P(SampleRateTest, RatesThatAreNoNumberOfSamplesAreRefusedUntouched)
{
    const double unsettled[] = {0.0, -5e6, std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(), std::nan("")};
    for (const bool commonClock : {true, false}) {
        setCommonClock(commonClock);
        for (const double requested : unsettled) {
            SCOPED_TRACE(testing::Message() << requested << " common clock " << commonClock);
            EXPECT_EQ(spiTransactionsOf([&] {
                EXPECT_THROW(setRate(uhd::RX_DIRECTION, 0, requested), uhd::value_error);
                EXPECT_THROW(impl->setSampleRate(uhd::TX_DIRECTION, 0, requested), uhd::value_error);
            }),
                0u);
            EXPECT_NEAR(rate(uhd::RX_DIRECTION, 0), 10e6, 1.0);
            EXPECT_NEAR(rate(uhd::TX_DIRECTION, 0), 10e6, 1.0);
            EXPECT_NEAR(clockGenerator(0), 80e6, 100.0);
        }
    }
    try {
        impl->setSampleRate(uhd::RX_DIRECTION, 0, std::nan(""));
    } catch (const uhd::value_error& error) {
        EXPECT_THAT(error.what(), testing::StartsWith("ValueError: Tamrix::setSampleRate(nan)"));
    }
}

// Each chip has its own clock generator: planning a channel of the second
// chip must use that chip's clock, and leaves the first chip's rates alone.
TEST_P(SampleRateTest, SecondChipPlansAgainstItsOwnClock)
{
    if (channelCount() < 4)
        GTEST_SKIP() << "one chip";
    setRate(uhd::RX_DIRECTION, 2, 5e6);
    EXPECT_NEAR(clockGenerator(2), 640e6, 100.0);
    setRate(uhd::TX_DIRECTION, 2, 2.5e6);
    EXPECT_NEAR(rate(uhd::RX_DIRECTION, 2), 5e6, 1.0);
    EXPECT_NEAR(rate(uhd::TX_DIRECTION, 2), 2.5e6, 1.0);
    EXPECT_NEAR(clockGenerator(0), 80e6, 100.0);
    EXPECT_NEAR(rate(uhd::RX_DIRECTION, 0), 10e6, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Boards, SampleRateTest,
    testing::Values(vozodud_test::BoardKind::oneChip, vozodud_test::BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
