// The channel controls as an application turns them, through UHD's
// multi_usrp on every channel.

#include "channel_fixture.hpp"

#include <uhd/exception.hpp>
#include <uhd/types/tune_request.hpp>

using namespace channel_test;

namespace {

class MultiUsrpTest : public ChannelFixture
{
};

TEST_P(MultiUsrpTest, ApplicationControlsReachEveryChannel)
{
    ASSERT_EQ(usrp->get_rx_num_channels(), channelCount());
    ASSERT_EQ(usrp->get_tx_num_channels(), channelCount());
    for (size_t channel = 0; channel < channelCount(); ++channel) {
        SCOPED_TRACE(channel);
        usrp->set_rx_rate(5e6, channel);
        EXPECT_NEAR(usrp->get_rx_rate(channel), 5e6, 1.0);
        // One rate for both directions of every channel: the latest wins.
        usrp->set_tx_rate(2.5e6, channel);
        EXPECT_NEAR(usrp->get_tx_rate(channel), 2.5e6, 1.0);
        EXPECT_NEAR(usrp->get_rx_rate(channel), 2.5e6, 1.0);

        const auto tuned = usrp->set_rx_freq(uhd::tune_request_t(100e6), channel);
        EXPECT_NEAR(tuned.actual_rf_freq, 100e6, 100.0);
        EXPECT_NEAR(usrp->get_rx_freq(channel), 100e6, 1.0);
        usrp->set_tx_freq(uhd::tune_request_t(2.4e9), channel);
        EXPECT_NEAR(usrp->get_tx_freq(channel), 2.4e9, 1.0);

        usrp->set_rx_gain(30, channel);
        EXPECT_DOUBLE_EQ(usrp->get_rx_gain(channel), 30);
        usrp->set_tx_gain(45, channel);
        EXPECT_NEAR(usrp->get_tx_gain(channel), 32 * 89.8 / 60, 1e-9);

        usrp->set_rx_antenna("TX/RX", channel);
        EXPECT_EQ(usrp->get_rx_antenna(channel), "TX/RX");
        EXPECT_THROW(usrp->set_rx_antenna("RX1", channel), uhd::runtime_error);
        EXPECT_EQ(field(channel, LMS7param(SEL_PATH_RFE)), 2);

        usrp->set_rx_bandwidth(20e6, channel);
        EXPECT_DOUBLE_EQ(usrp->get_rx_bandwidth(channel), 20e6);

        EXPECT_TRUE(usrp->get_rx_sensor("lo_locked", channel).to_bool());
        EXPECT_TRUE(usrp->get_tx_sensor("lo_locked", channel).to_bool());
    }
    EXPECT_TRUE(usrp->get_mboard_sensor("ref_locked").to_bool());
}

// ref_locked is the lock to the clock source in use: the board's own clock
// chain for "internal", the reference at the REF input for "external",
// which is absent until the board's scenario feeds one.
TEST_P(MultiUsrpTest, ReferenceLockFollowsTheClockSourceInUse)
{
    struct Step
    {
        const char* source;
        double referenceHz; // at the REF input; 0: nothing connected
        bool locked;
    };
    const Step steps[] = {
        {"internal", 0, true},
        {"external", 0, false},
        {"external", 10e6, true},
        {"external", 0, false}, // the reference is pulled out
        {"external", 30.72e6, true},
        {"internal", 30.72e6, true},
        {"internal", 0, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.source) + " with " + std::to_string(step.referenceHz) + " Hz");
        auto scenario = board().scenario();
        scenario.externalReferenceHz = step.referenceHz;
        board().setScenario(scenario);
        usrp->set_clock_source(step.source);
        EXPECT_EQ(usrp->get_clock_source(0), step.source);
        const auto sensor = usrp->get_mboard_sensor("ref_locked");
        EXPECT_EQ(sensor.to_bool(), step.locked);
        EXPECT_EQ(sensor.to_pp_string(), std::string("Ref: ") + (step.locked ? "locked" : "unlocked"));
    }
}

TEST_P(MultiUsrpTest, RangesReachTheApplication)
{
    const auto rates = usrp->get_rx_rates(lastChannel());
    EXPECT_DOUBLE_EQ(rates.start(), kind() == vozodud_test::BoardKind::twoChip ? 2.5e6 : 1e5);
    EXPECT_DOUBLE_EQ(rates.stop(), 65e6);
    const auto gains = usrp->get_rx_gain_range(lastChannel());
    EXPECT_DOUBLE_EQ(gains.start(), 0.0);
    EXPECT_DOUBLE_EQ(gains.stop(), 76.0);
}

INSTANTIATE_TEST_SUITE_P(Boards, MultiUsrpTest,
    testing::Values(vozodud_test::BoardKind::oneChip, vozodud_test::BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
