// What an application set up before a rate change and relies on after it:
// the device time keeps counting seconds, received time specs keep speaking
// that time, and the DSP frequency stays where it was.

#include "channel_fixture.hpp"
#include "tests/support/tone_measure.hpp"

#include <chrono>
#include <thread>

using namespace channel_test;
using vozodud_test::BoardKind;

namespace {

using HostClock = std::chrono::steady_clock;

#ifdef VOZODUD_SANITIZED
// A sanitized host reads the time and starts the library's receive thread
// several times as slowly, a batch of packets behind.
constexpr double stampAllowance = 0.02;
#else
constexpr double stampAllowance = 0.005;
#endif

double hostSeconds(HostClock::time_point since)
{
    return std::chrono::duration<double>(HostClock::now() - since).count();
}

class RateChangeTest : public ChannelFixture
{
protected:
    bool twoChips() const { return kind() == BoardKind::twoChip; }

    // `count` samples of one channel, and the time spec of the first.
    vozodud_test::Samples receive(size_t channel, size_t count, uhd::time_spec_t& first)
    {
        uhd::stream_args_t args("fc32", "sc16");
        args.channels = {channel};
        const auto rx = usrp->get_rx_stream(args);
        uhd::stream_cmd_t command(uhd::stream_cmd_t::STREAM_MODE_NUM_SAMPS_AND_DONE);
        command.num_samps = count;
        command.stream_now = true;
        rx->issue_stream_cmd(command);
        vozodud_test::Samples samples(count);
        uhd::rx_metadata_t metadata;
        size_t filled = 0;
        while (filled < count) {
            const size_t got = rx->recv(&samples[filled], count - filled, metadata, 1.0);
            if (got == 0)
                break;
            if (filled == 0)
                first = metadata.time_spec;
            filled += got;
        }
        samples.resize(filled);
        return samples;
    }
};

TEST_P(RateChangeTest, DeviceTimeRunsOnAcrossRateChanges)
{
    const double low = twoChips() ? 2.5e6 : 250e3;
    const struct
    {
        double from, to;
    } changes[] = {{1e6, 2e6}, {61.44e6, low}, {low, 61.44e6}, {10e6, 26e6 / 24}, {7.68e6, 30.72e6}};
    for (const auto& change : changes) {
        if (change.from < low || change.to < low)
            continue;
        SCOPED_TRACE(testing::Message() << change.from << " to " << change.to);
        usrp->set_rx_rate(change.from);
        usrp->set_time_now(uhd::time_spec_t(10.0));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        const auto hostBefore = HostClock::now();
        const double before = usrp->get_time_now().get_real_secs();
        usrp->set_rx_rate(change.to);
        const double after = usrp->get_time_now().get_real_secs();
        const double passed = hostSeconds(hostBefore);
        EXPECT_GE(before, 10.05);
        EXPECT_NEAR(after - before, passed, 0.005);

        // Every chip's samples carry that time: the first sample of a stream
        // started now is stamped between the times read around it.
        for (const size_t channel : {size_t(0), lastChannel()}) {
            SCOPED_TRACE(channel);
            const double nowBefore = usrp->get_time_now().get_real_secs();
            uhd::time_spec_t first;
            ASSERT_EQ(receive(channel, 1000, first).size(), 1000u);
            const double nowAfter = usrp->get_time_now().get_real_secs();
            EXPECT_GE(first.get_real_secs(), nowBefore - stampAllowance);
            EXPECT_LE(first.get_real_secs(), nowAfter);
        }
    }
}

TEST_P(RateChangeTest, DspFrequencySurvivesARateChange)
{
    // The board's carrier at 100.25 MHz, 250 kHz above the tuning, shifted
    // by the DSP frequency. 3.84 MS/s runs the TSP at another clock than
    // 10 MS/s does, which scales what an NCO word means.
    usrp->set_rx_rate(10e6);
    usrp->set_rx_freq(uhd::tune_request_t(100e6, 1e6), 0);
    usrp->set_tx_freq(uhd::tune_request_t(100e6, -2e6), 0);
    const double rxDspBefore = tree->access<double>(dspPath(uhd::RX_DIRECTION, 0) + "/freq/value").get();
    const double txDspBefore = tree->access<double>(dspPath(uhd::TX_DIRECTION, 0) + "/freq/value").get();
    ASSERT_GT(std::fabs(rxDspBefore), 0.5e6);
    uhd::time_spec_t first;
    const double toneBefore =
        vozodud_test::strongestFrequency(receive(0, 8192, first), usrp->get_rx_rate(0), 5e3);

    usrp->set_rx_rate(3.84e6);
    EXPECT_NEAR(tree->access<double>(dspPath(uhd::RX_DIRECTION, 0) + "/freq/value").get(),
        rxDspBefore, 1.0);
    EXPECT_NEAR(tree->access<double>(dspPath(uhd::TX_DIRECTION, 0) + "/freq/value").get(),
        txDspBefore, 1.0);
    const double toneAfter =
        vozodud_test::strongestFrequency(receive(0, 8192, first), usrp->get_rx_rate(0), 5e3);
    EXPECT_NEAR(toneAfter, toneBefore, 5e3);
}

INSTANTIATE_TEST_SUITE_P(Boards, RateChangeTest,
    testing::Values(BoardKind::oneChip, BoardKind::twoChip), vozodud_test::boardKindName);

} // namespace
