// A send over both chips of the two-chip board, when one chip's FPGA takes
// nothing for a while: send reports what every channel took, the caller
// sends the rest again from there as UHD's programs and GNU Radio do, and in
// loopback every channel carries every sample exactly once, at its time.
// A chip that stays held past the burst's time makes its channels, and only
// them, report the time error.

#include "stream_fixture.hpp"
#include "virtual_board/sample_link.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <complex>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using streaming_test::lastTrial;
using streaming_test::StreamFixture;
using vozodud_test::BoardKind;
using mode = uhd::stream_cmd_t::stream_mode_t;
using event_code = uhd::async_metadata_t::event_code_t;
using Sample = std::complex<int16_t>;
using Clock = std::chrono::steady_clock;

const std::vector<size_t> allChannels = {0, 1, 2, 3};
constexpr size_t heldChip = 1; // channels 2 and 3
#ifdef VOZODUD_SANITIZED
constexpr double lead = 1.0;
#else
constexpr double lead = 0.4;
#endif

// Distinct on every channel and along each burst, on the link's 12-bit grid
// (multiples of 16 in "sc16"), so a sample played twice, skipped or landing
// on another channel shows.
std::vector<Sample> pattern(size_t channel, size_t length)
{
    std::vector<Sample> samples(length);
    for (size_t k = 0; k < length; ++k)
        samples[k] = Sample(int16_t(16 * (int(k % 3001) - 1500)),
            int16_t(16 * (int(channel) * 400 + int(k / 3001 % 300) - 1000)));
    return samples;
}

class TwoChipSend : public StreamFixture
{
protected:
    void SetUp() override
    {
        StreamFixture::SetUp();
        rate = onTheBoard(2.5e6);
        usrp->set_rx_rate(rate);
        usrp->set_tx_rate(rate);
        setScenario(/*loopback=*/true, /*paced=*/true, /*withCarrier=*/false);
    }
    void TearDown() override
    {
        board().sampleLink().holdTransmit(heldChip, false);
        StreamFixture::TearDown();
    }

    // Sends `bursts` from `at` in calls of at most `chunk` samples with a
    // short timeout, each call from where the previous ones got to, with the
    // held chip released `holdFor` after the first call (later, when the
    // sends are done before). Returns the calls that took fewer samples
    // than offered.
    size_t sendInPieces(uhd::tx_streamer& tx, const std::vector<std::vector<Sample>>& bursts,
        const uhd::time_spec_t& at, size_t chunk, std::chrono::milliseconds holdFor)
    {
        const size_t length = bursts[0].size();
        uhd::tx_metadata_t metadata = burst(false, true, at);
        const auto release = Clock::now() + holdFor;
        bool held = true;
        size_t done = 0, shortCalls = 0;
        const auto giveUp = Clock::now() + std::chrono::seconds(30);
        while (done < length && Clock::now() < giveUp) {
            if (held && Clock::now() >= release) {
                board().sampleLink().holdTransmit(heldChip, false);
                held = false;
            }
            const size_t offered = std::min(chunk, length - done);
            metadata.end_of_burst = done + offered == length;
            std::vector<const void*> buffers;
            for (const auto& b : bursts)
                buffers.push_back(&b[done]);
            const size_t taken = tx.send(buffers, offered, metadata, 0.005);
            shortCalls += taken < offered;
            done += taken;
            if (taken > 0)
                metadata.has_time_spec = false;
        }
        EXPECT_EQ(done, length);
        std::this_thread::sleep_until(release);
        board().sampleLink().holdTransmit(heldChip, false);
        return shortCalls;
    }

    // What every channel received of a command asked for before, up to the
    // first call that reported an error.
    struct Capture
    {
        std::vector<std::vector<Sample>> received;
        size_t filled = 0;
        uhd::rx_metadata_t::error_code_t error = uhd::rx_metadata_t::ERROR_CODE_NONE;
    };
    static Capture capture(uhd::rx_streamer& rx, size_t count, double timeout)
    {
        Capture got;
        got.received.assign(allChannels.size(), std::vector<Sample>(count));
        for (int calls = 0; calls < 2000 && got.filled < count; ++calls) {
            std::vector<void*> buffers;
            for (auto& r : got.received)
                buffers.push_back(&r[got.filled]);
            uhd::rx_metadata_t metadata;
            got.filled += rx.recv(buffers, count - got.filled, metadata, timeout);
            got.error = metadata.error_code;
            if (got.error != uhd::rx_metadata_t::ERROR_CODE_NONE)
                break;
        }
        return got;
    }

    // Asks every channel for a burst of `length` at `at` with `margin`
    // samples either side; returns the count asked for.
    size_t listenAround(uhd::rx_streamer& rx, const uhd::time_spec_t& at, size_t length, size_t margin) const
    {
        const size_t count = margin + length + margin;
        rx.issue_stream_cmd(timedCommand(mode::STREAM_MODE_NUM_SAMPS_AND_DONE, count,
            at - uhd::time_spec_t::from_ticks(margin, rate)));
        return count;
    }

    // Every channel heard in loopback silence for `margin` samples, then its
    // burst sample for sample, then silence again.
    static void expectPlayedAfterMargin(const std::vector<std::vector<Sample>>& received,
        const std::vector<std::vector<Sample>>& bursts, size_t margin)
    {
        for (size_t c = 0; c < bursts.size(); ++c) {
            const size_t length = bursts[c].size();
            size_t wrong = 0, firstWrong = received[c].size();
            for (size_t i = 0; i < received[c].size(); ++i) {
                const bool inBurst = i >= margin && i < margin + length;
                const Sample expected = inBurst ? bursts[c][i - margin] : Sample(0, 0);
                if (received[c][i] != expected && wrong++ == 0)
                    firstWrong = i;
            }
            EXPECT_EQ(wrong, 0u) << "channel " << c << ": first at " << firstWrong << " (the burst starts at "
                                 << margin << ")";
        }
    }

    double rate = 0;
};

TEST_P(TwoChipSend, RetriedPartialSendsPlayEverySampleOnceOnEveryChannel)
{
    // More than a chip holds on the host (its writer's queue and the
    // library's FIFO) and in the transfers the held FPGA leaves in flight.
    constexpr size_t length = 300000;
    constexpr size_t margin = 2000; // received before and after the burst
    std::vector<std::vector<Sample>> bursts;
    for (size_t c : allChannels)
        bursts.push_back(pattern(c, length));

    // A host that falls behind the board (a sanitized build on a loaded
    // machine) lets a chip's FIFO run dry and shifts the rest of the burst,
    // often too briefly for LimeSuite to count an underflow, but the board
    // sees it: that trial says nothing of the sends, and runs again with
    // fresh times.
    struct Trial
    {
        Capture heard;
        size_t shortCalls = 0;
        std::map<size_t, std::vector<event_code>> events;
        bool ranDry = false;
    };
    Trial got = lastTrial(
        [&] {
            Trial trial;
            auto rx = rxStream("sc16", allChannels);
            auto tx = txStream("sc16", allChannels);
            const uhd::time_spec_t at = usrp->get_time_now() + uhd::time_spec_t(lead);
            const size_t count = listenAround(*rx, at, length, margin);
            std::thread receiver([&] { trial.heard = capture(*rx, count, 2.0); });
            board().sampleLink().resetCounters();
            board().sampleLink().holdTransmit(heldChip, true);
            trial.shortCalls = sendInPieces(*tx, bursts, at, 20000, std::chrono::milliseconds(50));
            receiver.join();

            uhd::async_metadata_t event;
            while (tx->recv_async_msg(event, 0.2))
                trial.events[event.channel].push_back(event.event_code);
            trial.ranDry = packetsPlayedAfterGap() > 0;
            for (const auto& [channel, codes] : trial.events)
                for (event_code code : codes)
                    trial.ranDry |= code == uhd::async_metadata_t::EVENT_CODE_UNDERFLOW;
            return trial;
        },
        [](const Trial& trial) {
            return trial.heard.error != uhd::rx_metadata_t::ERROR_CODE_NONE || trial.ranDry;
        },
        "the host fell behind the board: a chip's play ran dry, or its receive failed");

    ASSERT_EQ(got.heard.error, uhd::rx_metadata_t::ERROR_CODE_NONE);
    ASSERT_EQ(got.heard.filled, margin + length + margin);
    EXPECT_GT(got.shortCalls, 0u) << "no send was partial";
    for (size_t c = 0; c < allChannels.size(); ++c)
        EXPECT_EQ(got.events[c], std::vector<event_code>{uhd::async_metadata_t::EVENT_CODE_BURST_ACK})
            << "channel " << c;
    expectPlayedAfterMargin(got.heard.received, bursts, margin);
}

TEST_P(TwoChipSend, ATimedSendWithoutATimeoutTakesAllTheQueuesHaveRoomFor)
{
    // Far less than the host queue holds at this rate: a send that may not
    // wait still takes it all, so the whole burst goes at its time. What a
    // call leaves would follow untimed, and play at once.
    constexpr size_t length = 20000;
    std::vector<std::vector<Sample>> bursts;
    std::vector<const void*> buffers;
    for (size_t c : allChannels)
        bursts.push_back(pattern(c, length));
    for (const auto& b : bursts)
        buffers.push_back(b.data());
    constexpr size_t margin = 2000; // received before and after the burst
    auto rx = rxStream("sc16", allChannels);
    auto tx = txStream("sc16", allChannels);
    const uhd::time_spec_t at = usrp->get_time_now() + uhd::time_spec_t(lead);
    const size_t count = listenAround(*rx, at, length, margin);
    EXPECT_EQ(tx->send(buffers, length, burst(true, true, at), 0.0), length);

    const Capture heard = capture(*rx, count, lead + 1.0);
    ASSERT_EQ(heard.error, uhd::rx_metadata_t::ERROR_CODE_NONE);
    ASSERT_EQ(heard.filled, count);
    // Every channel plays the whole burst from its time.
    expectPlayedAfterMargin(heard.received, bursts, margin);

    std::map<size_t, std::vector<event_code>> events;
    uhd::async_metadata_t event;
    while (tx->recv_async_msg(event, 0.5))
        events[event.channel].push_back(event.event_code);
    for (size_t c : allChannels)
        EXPECT_EQ(events[c], std::vector<event_code>{uhd::async_metadata_t::EVENT_CODE_BURST_ACK}) << "channel " << c;
}

TEST_P(TwoChipSend, ChipHeldPastTheBurstTimeReportsTheTimeErrorOnItsChannelsOnly)
{
    // Longer than what LimeSuite's transfers hold while the board takes
    // nothing: the rest waits in the host FIFO.
    constexpr size_t length = 20000;
    std::vector<std::vector<Sample>> bursts;
    for (size_t c : allChannels)
        bursts.push_back(pattern(c, length));
    // The device time the host reads comes from the first chip's receive
    // packets: arriving later than the held chip's, which bring its late
    // flags, they keep it behind what that chip's receive shows.
    struct Latencies
    {
        std::chrono::milliseconds firstChip, heldChip;
    };
    const Latencies receiveLatencies[] = {
        {std::chrono::milliseconds(0), std::chrono::milliseconds(0)},
        {std::chrono::milliseconds(20), std::chrono::milliseconds(5)},
    };
    for (const Latencies& latency : receiveLatencies) {
        SCOPED_TRACE("receive " + std::to_string(latency.firstChip.count()) + " ms late on the first chip, "
            + std::to_string(latency.heldChip.count()) + " ms on the held one");
        board().sampleLink().delayReceive(0, latency.firstChip);
        board().sampleLink().delayReceive(heldChip, latency.heldChip);
        auto rx = rxStream("sc16", allChannels);
        auto tx = txStream("sc16", allChannels);
        // The board says a packet was late in its receive packets; in
        // loopback they also carry what played.
        rx->issue_stream_cmd(command(mode::STREAM_MODE_START_CONTINUOUS));
        std::atomic<bool> receiving{true};
        std::vector<size_t> heard(allChannels.size(), 0);
        std::thread receiver([&] {
            std::vector<std::vector<Sample>> sink(allChannels.size(), std::vector<Sample>(10000));
            std::vector<void*> buffers;
            for (auto& s : sink)
                buffers.push_back(s.data());
            uhd::rx_metadata_t metadata;
            while (receiving) {
                const size_t got = rx->recv(buffers, 10000, metadata, 0.1);
                for (size_t c = 0; c < allChannels.size(); ++c)
                    heard[c] += std::count_if(sink[c].begin(), sink[c].begin() + got,
                        [](const Sample& x) { return x != Sample(0, 0); });
            }
        });

        board().sampleLink().holdTransmit(heldChip, true);
        const uhd::time_spec_t at = usrp->get_time_now() + uhd::time_spec_t(lead);
        sendInPieces(*tx, bursts, at, length, std::chrono::milliseconds(int(lead * 1000) + 200));

        std::map<size_t, std::vector<event_code>> events;
        const auto end = Clock::now() + std::chrono::seconds(1);
        uhd::async_metadata_t event;
        while (Clock::now() < end)
            if (tx->recv_async_msg(event, 0.05))
                events[event.channel].push_back(event.event_code);
        receiving = false;
        receiver.join();
        rx->issue_stream_cmd(command(mode::STREAM_MODE_STOP_CONTINUOUS));
        for (size_t chip : {size_t(0), heldChip})
            board().sampleLink().delayReceive(chip, std::chrono::milliseconds(0));

        // The held chip's burst reached its board late and was refused
        // whole: it never played, so it is not acknowledged.
        const std::vector<event_code> played{uhd::async_metadata_t::EVENT_CODE_BURST_ACK};
        const std::vector<event_code> refused{uhd::async_metadata_t::EVENT_CODE_TIME_ERROR};
        for (size_t c : allChannels) {
            SCOPED_TRACE("channel " + std::to_string(c));
            const bool held = c / 2 == heldChip;
            EXPECT_EQ(events[c], held ? refused : played);
            EXPECT_EQ(heard[c], held ? 0 : length);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, TwoChipSend, testing::Values(BoardKind::twoChip), vozodud_test::boardKindName);

} // namespace
