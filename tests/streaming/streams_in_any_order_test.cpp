// Streams set up and closed while the chip streams, in loopback: a receiver
// on a side the chip already streams gets its own side's samples at the
// rate, a set-up that restarts the chip plays out the burst queued or
// reports it lost, and a burst whose time passes while send waits for room
// is late.

#include "stream_fixture.hpp"

#include "virtual_board/sample_link.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <thread>
#include <vector>

namespace {

using streaming_test::Samples;
using streaming_test::StreamFixture;
using streaming_test::lastTrial;
using vozodud_test::BoardKind;
using mode = uhd::stream_cmd_t::stream_mode_t;
using event_code = uhd::async_metadata_t::event_code_t;
using Clock = std::chrono::steady_clock;

const std::complex<float> level{0.5f, -0.25f};

class StreamsInAnyOrder : public StreamFixture
{
protected:
    void SetUp() override
    {
        StreamFixture::SetUp();
        rate = onTheBoard(1e6);
        for (size_t channel : {0, 1}) {
            usrp->set_rx_rate(rate, channel);
            usrp->set_tx_rate(rate, channel);
        }
        setScenario(/*loopback=*/true, /*paced=*/true, /*withCarrier=*/false);
    }

    long long ticks(const uhd::time_spec_t& time) const { return time.to_ticks(rate); }

    void waitForDeviceTime(const uhd::time_spec_t& time) const
    {
        while (usrp->get_time_now() < time)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    double rate = 0;
};

// One piece of what a receiving thread got, from its first sample's tick.
struct Piece
{
    long long tick;
    Samples samples;
};

// Receives on a thread from a start now until told to stop; overflows (a
// restart of the chip loses what the board sampled meanwhile) are counted,
// and the reading goes on.
class Capture
{
public:
    Capture(uhd::rx_streamer& rx, double rate) : rx(rx)
    {
        uhd::stream_cmd_t start(mode::STREAM_MODE_START_CONTINUOUS);
        start.stream_now = true;
        rx.issue_stream_cmd(start);
        reader = std::thread([this, rate] {
            Samples buffer(10000);
            while (!stopping.load()) {
                uhd::rx_metadata_t metadata;
                const size_t got = this->rx.recv(&buffer.front(), buffer.size(), metadata, 0.5);
                if (metadata.error_code == uhd::rx_metadata_t::ERROR_CODE_OVERFLOW)
                    ++overflows;
                else if (metadata.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE)
                    ++failures;
                if (got > 0)
                    pieces.push_back({metadata.time_spec.to_ticks(rate), Samples(buffer.begin(), buffer.begin() + got)});
            }
        });
    }
    ~Capture() { stop(); }

    const std::vector<Piece>& stop()
    {
        stopping.store(true);
        if (reader.joinable())
            reader.join();
        rx.issue_stream_cmd(uhd::stream_cmd_t(mode::STREAM_MODE_STOP_CONTINUOUS));
        return pieces;
    }

    int overflows = 0;
    int failures = 0;

private:
    uhd::rx_streamer& rx;
    std::vector<Piece> pieces;
    std::atomic<bool> stopping{false};
    std::thread reader;
};

// What a receiver of channel 0 got while channel 0 sent a tone.
struct ToneReception
{
    size_t maxNumSamps = 0, transmitMaxNumSamps = 0;
    uhd::rx_metadata_t::error_code_t error = uhd::rx_metadata_t::ERROR_CODE_NONE;
    size_t samples = 0, gaps = 0, loud = 0, wrongSteps = 0;
    long long ticksSpanned = 0;
    double perHostSecond = 0;
    // Samples the board played from the host while the receiver ran: a
    // sender slower than the board (a sanitized host) leaves silence.
    size_t played = 0;
    // Meanwhile the board ran dry and played on: silence inside the window.
    bool senderFellBehind = false;
};

constexpr size_t tonePeriod = 40;
const double toneStep = 2.0 * M_PI / double(tonePeriod);

TEST_P(StreamsInAnyOrder, ReceiverOnASideTheChipStreamsGetsItsOwnSamplesAtTheRate)
{
    // Channel 0 transmits a tone while a receiver of channel 1 exists, so
    // the chip's packets carry both sides; that receiver goes, and one for
    // channel 0 comes, while the chip goes on streaming.
    const auto trial = [&] {
        ToneReception got;
        auto tx = txStream("fc32", {0});
        auto other = rxStream("fc32", {1});
        std::atomic<bool> sending{true};
        std::thread sender([&] {
            Samples tone(250 * tonePeriod);
            for (size_t i = 0; i < tone.size(); ++i)
                tone[i] = std::polar(0.5f, float(toneStep * double(i)));
            uhd::tx_metadata_t metadata = burst(false);
            while (sending.load()) {
                tx->send(&tone.front(), tone.size(), metadata, 0.5);
                metadata.start_of_burst = false;
            }
            metadata.end_of_burst = true;
            tx->send("", 0, metadata, 0.5);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        other.reset();
        auto rx = rxStream("fc32", {0});
        got.maxNumSamps = rx->get_max_num_samps();
        got.transmitMaxNumSamps = tx->get_max_num_samps();

        rx->issue_stream_cmd(command(mode::STREAM_MODE_START_CONTINUOUS));
        const uint64_t playedBefore = board().sampleLink().counters(0).transmitPackets;
        const uint64_t afterGapBefore = packetsPlayedAfterGap();
        Samples received;
        Samples buffer(10000);
        long long firstTick = 0, nextTick = 0;
        // Host time from once the start's backlog is read.
        const size_t settled = size_t(0.1 * rate);
        Clock::time_point settledAt;
        const size_t wanted = size_t(0.5 * rate);
        while (received.size() < wanted) {
            uhd::rx_metadata_t metadata;
            const size_t count = rx->recv(&buffer.front(), buffer.size(), metadata, 1.0);
            if (metadata.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE) {
                got.error = metadata.error_code;
                break;
            }
            const long long tick = metadata.time_spec.to_ticks(rate);
            if (received.empty())
                firstTick = tick;
            else
                got.gaps += tick != nextTick;
            nextTick = tick + (long long)count;
            if (received.size() < settled && received.size() + count >= settled)
                settledAt = Clock::now();
            received.insert(received.end(), buffer.begin(), buffer.begin() + count);
        }
        got.perHostSecond = double(received.size() - std::min(received.size(), settled))
            / std::chrono::duration<double>(Clock::now() - settledAt).count();
        got.played = size_t(board().sampleLink().counters(0).transmitPackets - playedBefore) * got.maxNumSamps;
        got.senderFellBehind = packetsPlayedAfterGap() > afterGapBefore;
        sending.store(false);
        sender.join();

        got.samples = received.size();
        got.ticksSpanned = nextTick - firstTick;
        for (size_t i = 0; i < received.size(); ++i) {
            const bool isLoud = std::abs(std::abs(received[i]) - 0.5f) < 0.02f;
            got.loud += isLoud;
            if (isLoud && i > 0 && std::abs(std::abs(received[i - 1]) - 0.5f) < 0.02f)
                got.wrongSteps += std::abs(std::arg(received[i] / received[i - 1]) - toneStep) > 0.02;
        }
        return got;
    };
    // A receive that overflowed, or a sender that let the board run dry,
    // shows only that the host fell behind.
    const ToneReception got = lastTrial(trial,
        [](const ToneReception& t) {
            return t.error == uhd::rx_metadata_t::ERROR_CODE_OVERFLOW || t.senderFellBehind;
        },
        "the host fell behind the board: its receive overflowed, or its sender let the board's play run dry");
    EXPECT_EQ(got.maxNumSamps, got.transmitMaxNumSamps) << "one chip, one packet layout";
    EXPECT_EQ(got.maxNumSamps, 680u) << "the running packets carry both sides";
    ASSERT_EQ(got.error, uhd::rx_metadata_t::ERROR_CODE_NONE);

    // Exactly one sample per tick of device time, and per second of host
    // time never near twice the rate (a slow host catching up on a backlog
    // reads somewhat more for a while: a sanitized one on a loaded machine
    // read 1.26 times the rate; one falling behind reads fewer).
    EXPECT_EQ(got.gaps, 0u);
    EXPECT_EQ(got.ticksSpanned, (long long)got.samples);
    EXPECT_LT(got.perHostSecond, 1.5 * rate);
    // Channel 0's tone, each sample one step on from the one before, and
    // every sample the board played meanwhile (the window receives some
    // played before the count began; a host slower than the board, as a
    // sanitized one, reads the window's end once the board has played on
    // past it, and then every sample of the window is the tone).
    ASSERT_GT(got.played, got.samples / 10) << "the sender hardly ran";
    EXPECT_GE(double(got.loud), 0.95 * double(std::min(got.played, got.samples)));
    EXPECT_EQ(got.wrongSteps, 0u);
}

// What a receiver of channel 0 heard of a burst queued on channel 0 while
// a set-up restarted the chip.
struct HeardAcrossRestart
{
    size_t loud = 0;
    long long firstLoud = -1;
    size_t heardTicks = 0; // of the burst's ticks, those the receive got at all
    int failures = 0;
    std::vector<event_code> events;
};

// A set-up on the chip's unused side stops and restarts its streaming,
// which empties the transmit FIFO: the burst queued plays out first when
// its time comes within the wait, else it is reported lost.
TEST_P(StreamsInAnyOrder, SetupThatRestartsTheChipPlaysTheQueuedBurstOrReportsItLost)
{
    struct Case
    {
        const char* what;
        double lead;
        bool plays;
        event_code event;
    };
    const Case cases[] = {
        {"due within the wait", 0.3, true, uhd::async_metadata_t::EVENT_CODE_BURST_ACK},
        {"due beyond the wait", 1.6, false, uhd::async_metadata_t::EVENT_CODE_UNDERFLOW},
    };
    constexpr size_t length = 5000;
    const Samples played(length, level);
    const auto trial = [&](double lead) {
        HeardAcrossRestart heard;
        auto rx = rxStream("fc32", {0});
        auto tx = txStream("fc32", {0});
        Capture capture(*rx, rate);
        const uhd::time_spec_t at = usrp->get_time_now() + uhd::time_spec_t(lead);
        EXPECT_EQ(tx->send(&played.front(), length, burst(true, true, at), 1.0), length);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        rxStream("fc32", {1}); // made and gone: the chip restarted for it
        waitForDeviceTime(at + uhd::time_spec_t(double(length) / rate + 0.05));
        const std::vector<Piece>& pieces = capture.stop();
        heard.failures = capture.failures;
        const long long from = ticks(at), to = from + (long long)length;
        for (const Piece& piece : pieces) {
            const long long end = piece.tick + (long long)piece.samples.size();
            heard.heardTicks += size_t(std::max(0LL, std::min(end, to) - std::max(piece.tick, from)));
            for (size_t i = 0; i < piece.samples.size(); ++i)
                if (std::abs(piece.samples[i] - level) < 0.01f) {
                    if (heard.firstLoud < 0)
                        heard.firstLoud = piece.tick + (long long)i - from;
                    ++heard.loud;
                }
        }
        heard.events = codes(events(*tx, 0.3));
        return heard;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The restart drops what the receive had not read yet: a host slow to
        // read may lose the burst's time there, and then cannot tell whether
        // it played.
        const HeardAcrossRestart heard = lastTrial([&] { return trial(c.lead); },
            [](const HeardAcrossRestart& h) { return h.heardTicks < length; },
            "the host fell behind the board: the restart dropped receive samples not yet read");
        EXPECT_EQ(heard.failures, 0);
        EXPECT_EQ(heard.heardTicks, length) << "the receive missed the burst's time";
        if (c.plays) {
            EXPECT_EQ(heard.loud, length);
            EXPECT_EQ(heard.firstLoud, 0) << "ticks after the burst's time";
        } else {
            EXPECT_EQ(heard.loud, 0u);
        }
        EXPECT_EQ(heard.events, std::vector<event_code>{c.event});
    }
}

TEST_P(StreamsInAnyOrder, BurstWhoseTimePassesWhileSendWaitsForRoomIsLate)
{
    // Transmit only, so no receive packet brings the board's own late flag:
    // the layer alone can tell. A first burst, timed ahead, fills the queue
    // until its time; the second's time passes while its send waits.
    auto tx = txStream("fc32", {0});
    const Samples samples(size_t(0.3 * rate), level);
    const uhd::time_spec_t now = usrp->get_time_now();
    const uhd::time_spec_t first = now + uhd::time_spec_t(0.2), second = now + uhd::time_spec_t(0.1);
    const size_t queued = tx->send(&samples.front(), samples.size(), burst(false, true, first), 0.03);
    ASSERT_GT(queued, 0u);
    ASSERT_LT(queued, samples.size()) << "the queue took the whole burst";
    tx->send("", 0, burst(true), 0.1);
    EXPECT_EQ(tx->send(&samples.front(), 1000, burst(true, true, second), 1.0), 1000u);
    EXPECT_GT(usrp->get_time_now(), second) << "the send did not wait";

    std::vector<event_code> seen = codes(events(*tx, 0.4));
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<event_code>{uhd::async_metadata_t::EVENT_CODE_BURST_ACK,
                        uhd::async_metadata_t::EVENT_CODE_TIME_ERROR}));
    EXPECT_EQ(board().sampleLink().counters(0).transmitPacketsLate, 0u) << "the late burst reached the board";
}

INSTANTIATE_TEST_SUITE_P(, StreamsInAnyOrder, testing::Values(BoardKind::oneChip, BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
