// Sample rates as B210 applications set them through multi_usrp, checked in
// what the board delivers: every channel and direction streams the rate it
// reads back, whatever the sequence of calls before.

#include "channel_fixture.hpp"
#include "delivered_rate.hpp"
#include "device/messages.hpp"
#include "tests/support/host_trials.hpp"

#include <uhd/exception.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

using namespace channel_test;
using vozodud_test::BoardKind;
using vozodud_test::captureStdout;
using vozodud_test::errorText;
using vozodud_test::lastTrial;

namespace {

constexpr double exactness = 1.0;         // Hz, read-back against request
#ifdef VOZODUD_SANITIZED
// Under the sanitizers the host side runs several times slower: what they
// check here is memory, the plain build holds the rates to 0.1 %.
constexpr double deliveredAgreement = 1e-2;
constexpr double highestTransmitMeasured = 2.5e6;
// Above this an instrumented board and host on a loaded machine fall behind
// the rate whatever the module does.
constexpr double highestReceiveMeasured = 10e6;
#else
constexpr double deliveredAgreement = 1e-3; // relative, samples against read-back
// Above this a test's sends, not the board, set the pace on a loaded host:
// the transmit side is measured up to here, the receive side everywhere.
constexpr double highestTransmitMeasured = 30.72e6;
constexpr double highestReceiveMeasured = 61.44e6;
#endif
// Long enough for a few hundred packets at the lowest rates.
double measureSeconds(double rate)
{
    return std::max(0.25, 250e3 / rate);
}
// Below this the two-chip board's FPGA cannot clock its sample interface.
constexpr double twoChipLowest = 2.5e6;

const double publishedRates[] = {250e3, 1e6, 2e6, 2.5e6, 5e6, 8e6, 10e6, 12.5e6, 20e6, 25e6,
    40e6, 50e6, 56e6, 61.44e6, 1.92e6, 3.84e6, 5.76e6, 7.68e6, 11.52e6, 15.36e6, 23.04e6,
    30.72e6, 26e6 / 96, 26e6 / 48, 26e6 / 24, 26e6 / 12};

enum class Call { rxAll, txAll, rxOne, txOne };

struct Step
{
    Call call;
    double rate;
    size_t channel = 0; // for rxOne and txOne; lastChannel() when ~0
};

constexpr size_t last = ~size_t(0);

struct Sequence
{
    const char* name;
    std::vector<Step> steps; // the device runs the last step's rate afterwards
};

const Sequence sequences[] = {
    {"all channels, receive then transmit, twice",
        {{Call::rxAll, 1e6}, {Call::txAll, 1e6}, {Call::rxAll, 2e6}, {Call::txAll, 2e6}}},
    {"all channels, a rate four times the last", {{Call::rxAll, 1e6}, {Call::rxAll, 4e6}}},
    {"receive LTE 20 MHz, then transmit LTE 1.4 MHz",
        {{Call::rxAll, 30.72e6}, {Call::txAll, 1.92e6}}},
    {"one receive channel on a fresh device", {{Call::rxOne, 10e6, 0}}},
    {"transmit on the last channel, receive on the first",
        {{Call::txOne, 5e6, last}, {Call::rxOne, 12.5e6, 0}}},
    {"LTE 15.36 to 23.04", {{Call::rxAll, 15.36e6}, {Call::txAll, 15.36e6}, {Call::rxAll, 23.04e6}}},
    {"LTE to GSM", {{Call::rxAll, 15.36e6}, {Call::txAll, 26e6 / 24}, {Call::rxAll, 26e6 / 24}}},
    {"the top rate, then a low one", {{Call::rxAll, 61.44e6}, {Call::rxAll, 1e6}}},
    {"transmit first", {{Call::txAll, 250e3}, {Call::rxAll, 250e3}}},
    {"the same rate twice", {{Call::rxAll, 5e6}, {Call::rxAll, 5e6}}},
    {"transmit high, one receive channel low", {{Call::txAll, 40e6}, {Call::rxOne, 8e6, 1}}},
};

class SampleRateTest : public ChannelFixture
{
protected:
    double lowestRate() const
    {
        return kind() == BoardKind::twoChip ? twoChipLowest : 100e3;
    }
    bool offered(double rate) const { return rate >= lowestRate(); }

    void run(const Step& step)
    {
        const size_t channel = step.channel == last ? lastChannel() : step.channel;
        switch (step.call) {
        case Call::rxAll: usrp->set_rx_rate(step.rate); break;
        case Call::txAll: usrp->set_tx_rate(step.rate); break;
        case Call::rxOne: usrp->set_rx_rate(step.rate, channel); break;
        case Call::txOne: usrp->set_tx_rate(step.rate, channel); break;
        }
    }

    // Every channel reads back the rate in both directions, and the device
    // counts its time at it.
    void expectEverywhere(double expected)
    {
        for (size_t channel = 0; channel < channelCount(); ++channel) {
            EXPECT_NEAR(usrp->get_rx_rate(channel), expected, exactness) << "rx " << channel;
            EXPECT_NEAR(usrp->get_tx_rate(channel), expected, exactness) << "tx " << channel;
        }
    }

    // Received on the first and the last channel (on both chips of the
    // two-chip board) and transmitted on the last, in samples per second.
    void expectDelivered(double expected)
    {
        if (expected > highestReceiveMeasured)
            return;
        const auto received = measureReceive(*usrp, board(), {0, lastChannel()}, measureSeconds(expected));
        EXPECT_NEAR(received.perHostSecond / expected, 1.0, deliveredAgreement)
            << received.perHostSecond;
        EXPECT_NEAR(received.perDeviceSecond / expected, 1.0, deliveredAgreement)
            << received.perDeviceSecond;
        // The host's transmit queue is held to some 20 ms and the library
        // moves it in batches: a longer look keeps their steps well inside
        // the agreement asked for.
        double sent = 0.0;
        if (expected <= highestTransmitMeasured) {
            const DeliveredTransmit transmit = lastTrial(
                [&] { return measureTransmit(*usrp, board(), lastChannel(), 4 * measureSeconds(expected)); },
                [](const DeliveredTransmit& t) { return t.playedAfterGap != 0; },
                "the host let the board's FIFO run dry");
            sent = transmit.perHostSecond;
            EXPECT_NEAR(sent / expected, 1.0, deliveredAgreement) << sent;
            EXPECT_EQ(transmit.playedAfterGap, 0u);
        }
        // The figures, in the test's XML report (--gtest_output=xml).
        RecordProperty("measured" + std::to_string(++measurements),
            vozodud::formatText("%.3f: rx %.3f per host s, %.3f per device s; tx %.3f per host s",
                expected, received.perHostSecond, received.perDeviceSecond, sent));
    }
    size_t measurements = 0;
};

TEST_P(SampleRateTest, RateSequencesDeliverWhatTheyReport)
{
    for (const auto& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        bool allOffered = true;
        for (const auto& step : sequence.steps)
            allOffered = allOffered && offered(step.rate);
        if (!allOffered)
            continue;
        openDevice();
        for (const auto& step : sequence.steps)
            run(step);
        const double expected = sequence.steps.back().rate;
        expectEverywhere(expected);
        expectDelivered(usrp->get_rx_rate(0));
    }
}

// Each rate from several states before it: read back at once from every
// prior state, measured in the samples once from two (the list walked
// forward, then backward).
TEST_P(SampleRateTest, EveryPublishedRateIsMetFromEveryPriorState)
{
    const double priors[] = {250e3, 61.44e6, 7.68e6, 26e6 / 96, 12.5e6};
    for (const double prior : priors) {
        if (!offered(prior))
            continue;
        for (const double rate : publishedRates) {
            if (!offered(rate))
                continue;
            SCOPED_TRACE(testing::Message() << "from " << prior << " to " << rate);
            usrp->set_tx_rate(prior);
            usrp->set_rx_rate(rate);
            expectEverywhere(rate);
            usrp->set_rx_rate(prior, lastChannel());
            usrp->set_tx_rate(rate, 0);
            expectEverywhere(rate);
        }
    }
    std::vector<double> walk;
    for (const double rate : publishedRates)
        if (offered(rate))
            walk.push_back(rate);
    walk.insert(walk.end(), walk.rbegin(), walk.rend());
    for (const double rate : walk) {
        SCOPED_TRACE(testing::Message() << "measured at " << rate);
        usrp->set_rx_rate(rate);
        expectDelivered(rate);
    }
}

TEST_P(SampleRateTest, ARateNotInTheRangeIsRefusedAndChangesNothing)
{
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> refused = {nan, inf, -inf, 0.0, -5e6, 1.0, 1e3, 99.9e3, 65.1e6, 70e6, 80e6};
    if (kind() == BoardKind::twoChip)
        refused.insert(refused.end(), {1e6, 2.49e6, 26e6 / 24});
    const std::string range = kind() == BoardKind::twoChip ? "2.5 to 65 MS/s" : "0.1 to 65 MS/s";
    usrp->set_rx_rate(5e6);
    for (const double rate : refused) {
        SCOPED_TRACE(rate);
        const uint64_t transactions = spiTransactionsOf([&] {
            const auto call = captureStdout([&] { usrp->set_rx_rate(rate, 0); });
            EXPECT_EQ(errorText(call.error),
                vozodud::formatText("ValueError: Tamrix::setSampleRate(%g) -- rate must lie "
                                    "within %s",
                    rate, range.c_str()));
            EXPECT_THROW(usrp->set_tx_rate(rate), uhd::value_error);
        });
        EXPECT_EQ(transactions, 0u);
        expectEverywhere(5e6);
    }
    expectDelivered(5e6);
}

// The failures LimeSuite reports: a chip that does not answer, and on the
// two-chip board an FPGA that does not (the one-chip board's FPGA code in
// LimeSuite logs such failures and reports success).
TEST_P(SampleRateTest, ALimeSuiteFailureIsNeverReportedAsSuccess)
{
    struct Case
    {
        const char* step;
        void (virtual_board::Faults::*arm)(size_t);
    };
    std::vector<Case> cases = {{"Modify_SPI_Reg_bits", &virtual_board::Faults::failSpiTransactions}};
    if (kind() == BoardKind::twoChip)
        cases.push_back({"UpdateExternalDataRate", &virtual_board::Faults::failFpgaAccesses});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        usrp->set_rx_rate(5e6);
        (board().faults().*c.arm)(1000000);
        const auto call = captureStdout([&] { usrp->set_rx_rate(10e6, 0); });
        board().faults().clear();
        EXPECT_THAT(errorText(call.error),
            testing::StartsWith(std::string("RuntimeError: Tamrix::setSampleRate(1e+07) -- ")
                                + c.step + " failed;"));
        // Once the board answers again, the rate asked for is made and delivered.
        usrp->set_rx_rate(10e6);
        expectEverywhere(10e6);
        expectDelivered(10e6);
    }
}

TEST_P(SampleRateTest, TheRangeListsWhatSettingGives)
{
    const auto commonClock = usrp->get_rx_rates(lastChannel());
    ASSERT_EQ(commonClock.size(), 1u);
    EXPECT_EQ(commonClock.start(), lowestRate());
    EXPECT_EQ(commonClock.stop(), 65e6);
    EXPECT_EQ(commonClock.step(), 0.0);

    usrp->set_master_clock_rate(30.72e6);
    const auto divisions = usrp->get_tx_rates(0);
    const size_t most = size_t(30.72e6 / lowestRate());
    ASSERT_EQ(divisions.size(), most);
    for (size_t i = 0; i < divisions.size(); ++i) {
        EXPECT_DOUBLE_EQ(divisions[i].start(), 30.72e6 / double(most - i));
        EXPECT_EQ(divisions[i].start(), divisions[i].stop());
    }
    for (const size_t i : {size_t(0), divisions.size() / 2, divisions.size() - 1}) {
        SCOPED_TRACE(divisions[i].start());
        usrp->set_tx_rate(divisions[i].start());
        expectEverywhere(divisions[i].start());
    }
}

// A master clock as B210 applications give it: the clock divided by an
// integer is met exactly, anything else goes to the nearest such division.
TEST_P(SampleRateTest, MasterClockFromTheDeviceArgument)
{
    openDevice("master_clock_rate=30.72e6");
    EXPECT_EQ(usrp->get_master_clock_rate(), 30.72e6);
    EXPECT_FALSE(tree->access<bool>("/mboards/0/auto_tick_rate").get());
    expectEverywhere(3.84e6);
    const struct
    {
        double requested, made;
    } cases[] = {{1.92e6, 1.92e6}, {3.84e6, 3.84e6}, {7.68e6, 7.68e6}, {15.36e6, 15.36e6},
        {30.72e6, 30.72e6}, {25e6, 30.72e6}, {14e6, 15.36e6}, {2.9e6, 30.72e6 / 11}};
    for (const auto& c : cases) {
        if (!offered(c.made))
            continue;
        SCOPED_TRACE(c.requested);
        usrp->set_rx_rate(c.requested);
        expectEverywhere(c.made);
    }
    EXPECT_EQ(usrp->get_master_clock_rate(), 30.72e6);
    usrp->set_rx_rate(kind() == BoardKind::twoChip ? 7.68e6 : 1.92e6);
    expectDelivered(usrp->get_rx_rate(0));
}

TEST_P(SampleRateTest, MasterClockFromSetMasterClockRate)
{
    usrp->set_master_clock_rate(26e6);
    EXPECT_EQ(usrp->get_master_clock_rate(), 26e6);
    // The running 10 MS/s moves to the nearest division of the new clock.
    expectEverywhere(26e6 / 3);
    for (const double divisor : {96.0, 48.0, 24.0, 12.0, 4.0, 1.0}) {
        const double rate = 26e6 / divisor;
        if (!offered(rate))
            continue;
        SCOPED_TRACE(divisor);
        usrp->set_rx_rate(rate);
        expectEverywhere(rate);
    }
    usrp->set_rx_rate(kind() == BoardKind::twoChip ? 26e6 / 8 : 26e6 / 24);
    expectDelivered(usrp->get_rx_rate(0));
    EXPECT_EQ(usrp->get_master_clock_rate(), 26e6);
}

TEST_P(SampleRateTest, AMasterClockOutsideTheRangeIsRefused)
{
    const std::string range = kind() == BoardKind::twoChip ? "2.5 to 640 MHz" : "0.1 to 640 MHz";
    const auto refusal = [&](double clock) {
        return vozodud::formatText(
            "ValueError: Tamrix::setTickRate(%g) -- master_clock_rate must lie within %s", clock,
            range.c_str());
    };
    const double refused[] = {1e300, 650e6, 50e3, 0.0, -80e6, std::nan(""),
        std::numeric_limits<double>::infinity()};
    usrp->set_master_clock_rate(40e6);
    usrp->set_rx_rate(5e6);
    for (const double clock : refused) {
        SCOPED_TRACE(clock);
        const auto call = captureStdout([&] { usrp->set_master_clock_rate(clock); });
        EXPECT_EQ(errorText(call.error), refusal(clock));
        EXPECT_EQ(usrp->get_master_clock_rate(), 40e6);
        expectEverywhere(5e6);
    }
    closeDevice();
    const auto call = captureStdout([&] { openDevice("master_clock_rate=1e300"); });
    EXPECT_EQ(errorText(call.error), refusal(1e300));
}

INSTANTIATE_TEST_SUITE_P(Boards, SampleRateTest,
    testing::Values(BoardKind::oneChip, BoardKind::twoChip), vozodud_test::boardKindName);

} // namespace
