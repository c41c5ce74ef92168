// Bandwidth and filters: the analog filters tuned through the library, the
// bandwidth last accepted read back, the DC removal kept across tuning.

#include "channel_fixture.hpp"

#include <uhd/exception.hpp>
#include <uhd/types/filters.hpp>

#include <cmath>

using namespace channel_test;
using vozodud_test::captureStdout;
using vozodud_test::errorText;

namespace {

class BandwidthTest : public ChannelFixture
{
protected:
    std::string bandwidthPath(uhd::direction_t direction, size_t channel)
    {
        return frontendPath(direction, channel) + "/bandwidth/value";
    }
    double bandwidth(uhd::direction_t direction, size_t channel)
    {
        return read<double>(bandwidthPath(direction, channel));
    }
    void setBandwidth(uhd::direction_t direction, size_t channel, double value)
    {
        write<double>(bandwidthPath(direction, channel), value);
    }
    std::string dcPath(size_t channel)
    {
        return frontendPath(uhd::RX_DIRECTION, channel) + "/dc_offset/enable";
    }
};

TEST_P(BandwidthTest, AcceptedValuesAreKeptAndOthersIgnored)
{
    const struct
    {
        uhd::direction_t direction;
        double requested;
        double readBack;
    } cases[] = {
        {uhd::RX_DIRECTION, 20e6, 20e6},
        {uhd::RX_DIRECTION, 1e6, 1e6},
        {uhd::TX_DIRECTION, 60e6, 60e6},
        {uhd::RX_DIRECTION, 999999, 30e6},
        {uhd::TX_DIRECTION, 999999, 30e6},
        {uhd::TX_DIRECTION, 900e3, 30e6}, // published for transmit, yet not tunable
        {uhd::RX_DIRECTION, 60000001, 30e6},
        {uhd::RX_DIRECTION, 0, 30e6},
        {uhd::TX_DIRECTION, -5e6, 30e6},
    };
    for (const size_t channel : {size_t(0), lastChannel()}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << directionName(c.direction) << " channel "
                                            << channel << " " << c.requested);
            setBandwidth(c.direction, channel, 30e6);
            const auto transactions = spiTransactionsOf(
                [&] { captureStdout([&] { setBandwidth(c.direction, channel, c.requested); }); });
            EXPECT_DOUBLE_EQ(bandwidth(c.direction, channel), c.readBack);
            if (c.readBack != c.requested) {
                EXPECT_EQ(transactions, 0u) << "an ignored value reaches no chip";
            }
        }
    }
}

TEST_P(BandwidthTest, TuningFailureIsReportedAndTheValueKept)
{
    // Below what the library's receive filter tuning reaches.
    const auto call = captureStdout([&] { setBandwidth(uhd::RX_DIRECTION, 1, 1e6); });
    EXPECT_EQ(call.error, nullptr) << errorText(call.error);
    EXPECT_EQ(call.output, "Tamrix::setBandwidth(Rx, 1, 1 MHz) Failed .\n\n");
    EXPECT_DOUBLE_EQ(bandwidth(uhd::RX_DIRECTION, 1), 1e6);
}

TEST_P(BandwidthTest, TuningKeepsTheReceiveDcRemoval)
{
    for (const bool enabled : {false, true}) {
        for (const double value : {5e6, 40e6}) {
            SCOPED_TRACE(testing::Message() << enabled << " " << value);
            write<bool>(dcPath(lastChannel()), enabled);
            captureStdout([&] { setBandwidth(uhd::RX_DIRECTION, lastChannel(), value); });
            EXPECT_EQ(read<bool>(dcPath(lastChannel())), enabled);
        }
    }
}

TEST_P(BandwidthTest, NotANumberIsRefused)
{
    EXPECT_EQ(spiTransactionsOf([&] {
        EXPECT_THROW(setBandwidth(uhd::RX_DIRECTION, 0, std::nan("")), uhd::value_error);
    }),
        0u);
    EXPECT_DOUBLE_EQ(bandwidth(uhd::RX_DIRECTION, 0), 30e6);
}

TEST_P(BandwidthTest, RangesAndFilterEntries)
{
    EXPECT_EQ(read<uhd::meta_range_t>(frontendPath(uhd::RX_DIRECTION, 0) + "/bandwidth/range")
                  .to_pp_string(),
        uhd::meta_range_t(1e6, 60e6, 1).to_pp_string());
    EXPECT_EQ(read<uhd::meta_range_t>(frontendPath(uhd::TX_DIRECTION, 0) + "/bandwidth/range")
                  .to_pp_string(),
        uhd::meta_range_t(800e3, 60e6, 1).to_pp_string());

    const struct
    {
        uhd::direction_t direction;
        std::vector<std::string> names;
    } filters[] = {
        {uhd::RX_DIRECTION, {"DEC_3", "FIR_1", "HB_1", "HB_2", "HB_3", "LPF_BB", "LPF_TIA"}},
        {uhd::TX_DIRECTION, {"FIR_1", "HB_1", "HB_2", "HB_3", "INT_3", "LPF_BB", "LPF_SECONDARY"}},
    };
    for (const auto& f : filters) {
        for (const auto& name : f.names) {
            SCOPED_TRACE(name);
            const std::string path =
                frontendPath(f.direction, lastChannel()) + "/filters/" + name + "/value";
            write<uhd::filter_info_base::sptr>(path,
                std::make_shared<uhd::filter_info_base>(
                    uhd::filter_info_base::DIGITAL_I16, true, 3));
            const auto filter = read<uhd::filter_info_base::sptr>(path);
            ASSERT_NE(filter, nullptr);
            EXPECT_EQ(filter->get_type(), uhd::filter_info_base::ANALOG_BAND_PASS);
            EXPECT_FALSE(filter->is_bypassed());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, BandwidthTest,
    testing::Values(vozodud_test::BoardKind::oneChip, vozodud_test::BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
