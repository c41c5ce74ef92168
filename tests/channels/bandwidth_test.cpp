// Bandwidth and filters: the analog filters tuned through the library, the
// bandwidth last accepted read back, the DC removal kept across tuning.

#include "channel_fixture.hpp"

#include <uhd/exception.hpp>
#include <uhd/types/filters.hpp>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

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
    // The analog filter fields the library's tunings set, as the chip holds them.
    std::vector<uint16_t> filterFields(uhd::direction_t direction, size_t channel)
    {
        std::vector<uint16_t> values;
        if (direction == uhd::RX_DIRECTION) {
            for (const auto& parameter : {LMS7param(C_CTL_LPFH_RBB), LMS7param(RCC_CTL_LPFH_RBB),
                     LMS7param(C_CTL_LPFL_RBB), LMS7param(RCC_CTL_LPFL_RBB),
                     LMS7param(CFB_TIA_RFE), LMS7param(CCOMP_TIA_RFE)})
                values.push_back(field(channel, parameter));
        } else {
            for (const auto& parameter : {LMS7param(RCAL_LPFLAD_TBB), LMS7param(CCAL_LPFLAD_TBB),
                     LMS7param(RCAL_LPFH_TBB), LMS7param(PD_LPFLAD_TBB)})
                values.push_back(field(channel, parameter));
        }
        return values;
    }
    // The same fields after the library itself tunes the channel to `tuned`.
    std::vector<uint16_t> filterFieldsTunedTo(uhd::direction_t direction, size_t channel, double tuned)
    {
        auto* chip = impl->getRFIC(channel);
        const int result = direction == uhd::RX_DIRECTION ? chip->TuneRxFilter(tuned)
                                                          : chip->TuneTxFilter(tuned);
        EXPECT_EQ(result, 0);
        return filterFields(direction, channel);
    }
    // Standard output and error of a call: the library writes its own
    // complaints to the one, the module to the other.
    template <typename Call>
    vozodud_test::CapturedCall captureOutput(Call&& call)
    {
        testing::internal::CaptureStderr();
        auto captured = captureStdout(std::forward<Call>(call));
        captured.output += testing::internal::GetCapturedStderr();
        return captured;
    }
    // The library logs each transmit tuning it does; what matters is that
    // neither it nor the module says a value was refused or changed.
    static void expectNoComplaint(const std::string& output)
    {
        using testing::HasSubstr;
        using testing::Not;
        EXPECT_THAT(output, Not(HasSubstr("range")));
        EXPECT_THAT(output, Not(HasSubstr("Setting to")));
        EXPECT_THAT(output, Not(HasSubstr("Failed")));
        EXPECT_THAT(output, Not(HasSubstr("min bandwidth")));
    }
    std::string dcPath(size_t channel)
    {
        return frontendPath(uhd::RX_DIRECTION, channel) + "/dc_offset/enable";
    }
};

struct BandwidthCase
{
    uhd::direction_t direction;
    double requested;
    double tuned; // what the filters are set to and the read-back says
};

// Inside the published ranges a value is tuned as asked; outside it goes to
// the nearest value of the range, as UHD clips a frequency.
const BandwidthCase bandwidthCases[] = {
    {uhd::RX_DIRECTION, 20e6, 20e6},
    {uhd::RX_DIRECTION, 2e6, 2e6},
    {uhd::RX_DIRECTION, 1.4e6, 1.4e6},
    {uhd::RX_DIRECTION, 1.2e6, 1.4e6},
    {uhd::RX_DIRECTION, 1e6, 1.4e6},
    {uhd::RX_DIRECTION, 0, 1.4e6},
    {uhd::RX_DIRECTION, -5e6, 1.4e6},
    {uhd::RX_DIRECTION, 60e6, 60e6},
    {uhd::RX_DIRECTION, 60000001, 60e6},
    {uhd::RX_DIRECTION, std::numeric_limits<double>::infinity(), 60e6},
    {uhd::TX_DIRECTION, 5e6, 5e6},
    {uhd::TX_DIRECTION, 4.9e6, 5e6},
    {uhd::TX_DIRECTION, 900e3, 5e6},
    {uhd::TX_DIRECTION, 39e6, 39e6},
    {uhd::TX_DIRECTION, 40e6, 40e6},
    {uhd::TX_DIRECTION, 44e6, 40e6}, // the library would tune 50 MHz for it
    {uhd::TX_DIRECTION, 46e6, 50e6},
    {uhd::TX_DIRECTION, 50e6, 50e6},
    {uhd::TX_DIRECTION, 60e6, 60e6},
    {uhd::TX_DIRECTION, 70e6, 60e6},
};

TEST_P(BandwidthTest, FiltersAreTunedToWhatIsReadBack)
{
    for (const size_t channel : {size_t(0), lastChannel()}) {
        // The top receive gain: the TIA sets no floor of its own.
        write<double>(frontendPath(uhd::RX_DIRECTION, channel) + "/gains/PGA/value", 76);
        for (const auto& c : bandwidthCases) {
            SCOPED_TRACE(testing::Message() << directionName(c.direction) << " channel "
                                            << channel << " " << c.requested);
            setBandwidth(c.direction, channel, 30e6);
            const auto call = captureOutput([&] { setBandwidth(c.direction, channel, c.requested); });
            EXPECT_EQ(call.error, nullptr) << errorText(call.error);
            expectNoComplaint(call.output);
            EXPECT_DOUBLE_EQ(bandwidth(c.direction, channel), c.tuned);
            EXPECT_EQ(filterFields(c.direction, channel), filterFieldsTunedTo(c.direction, channel, c.tuned));
        }
    }
}

// Below 4 MHz the library tunes the receive filters to 4 MHz while the TIA
// is at its lowest gain code: the read-back says so.
TEST_P(BandwidthTest, ReceiveFilterFloorAtTheLowestTiaGain)
{
    const struct
    {
        double requested, tuned;
    } cases[] = {{2e6, 4e6}, {1e6, 4e6}, {4e6, 4e6}, {5e6, 5e6}};
    write<double>(frontendPath(uhd::RX_DIRECTION, lastChannel()) + "/gains/PGA/value", 0);
    ASSERT_EQ(field(lastChannel(), LMS7param(G_TIA_RFE)), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        const auto call = captureOutput([&] { setBandwidth(uhd::RX_DIRECTION, lastChannel(), c.requested); });
        expectNoComplaint(call.output);
        EXPECT_DOUBLE_EQ(bandwidth(uhd::RX_DIRECTION, lastChannel()), c.tuned);
        EXPECT_EQ(filterFields(uhd::RX_DIRECTION, lastChannel()),
            filterFieldsTunedTo(uhd::RX_DIRECTION, lastChannel(), c.tuned));
    }
}

TEST_P(BandwidthTest, FailedTuningIsReportedAndNotKept)
{
    board().faults().failSpiTransactions(100000);
    const auto call = captureStdout([&] { setBandwidth(uhd::RX_DIRECTION, 1, 5e6); });
    board().faults().clear();
    EXPECT_EQ(call.error, nullptr) << errorText(call.error);
    EXPECT_EQ(call.output, "Tamrix::setBandwidth(Rx, 1, 5 MHz) Failed .\n\n");
    EXPECT_DOUBLE_EQ(bandwidth(uhd::RX_DIRECTION, 1), 30e6);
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
        uhd::meta_range_t(1.4e6, 60e6, 1).to_pp_string());
    uhd::meta_range_t transmit;
    transmit.push_back(uhd::range_t(5e6, 40e6, 1));
    transmit.push_back(uhd::range_t(50e6, 60e6, 1));
    EXPECT_EQ(read<uhd::meta_range_t>(frontendPath(uhd::TX_DIRECTION, 0) + "/bandwidth/range")
                  .to_pp_string(),
        transmit.to_pp_string());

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
