// Bursts as the board plays them, seen in loopback: a timed burst starts at
// its time whatever its first send holds, every burst played is acknowledged
// once, a late one loses its first packet and plays the rest, send holds
// back once tens of milliseconds are queued, and a streamer closed after its
// burst still plays it.

#include "stream_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <thread>

namespace {

using streaming_test::Samples;
using streaming_test::StreamFixture;
using vozodud_test::BoardKind;
using mode = uhd::stream_cmd_t::stream_mode_t;
using event_code = uhd::async_metadata_t::event_code_t;

const std::complex<float> level{0.5f, -0.25f};

class TransmitBursts : public StreamFixture
{
protected:
    void SetUp() override
    {
        StreamFixture::SetUp();
        rate = onTheBoard(1e6);
        usrp->set_rx_rate(rate, 0);
        usrp->set_tx_rate(rate, 0);
        setScenario(/*loopback=*/true, /*paced=*/true, /*withCarrier=*/false);
    }

    long long ticks(const uhd::time_spec_t& time) const { return time.to_ticks(rate); }

    double rate = 0;

    // Every event within `seconds`, in order.
    static std::vector<uhd::async_metadata_t> events(uhd::tx_streamer& tx, double seconds)
    {
        std::vector<uhd::async_metadata_t> seen;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        uhd::async_metadata_t event;
        while (std::chrono::steady_clock::now() < end)
            if (tx.recv_async_msg(event, 0.05))
                seen.push_back(event);
        return seen;
    }

    static std::vector<event_code> codes(const std::vector<uhd::async_metadata_t>& events)
    {
        std::vector<event_code> result;
        for (const auto& event : events)
            result.push_back(event.event_code);
        return result;
    }

    // Receives the `count` samples a command issued before asked for.
    static Samples listen(uhd::rx_streamer& rx, size_t count)
    {
        Samples samples(count);
        size_t filled = 0;
        for (int calls = 0; calls < 1000 && filled < count; ++calls) {
            uhd::rx_metadata_t metadata;
            filled += rx.recv(&samples[filled], count - filled, metadata, 1.0);
            if (metadata.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE) {
                ADD_FAILURE() << "recv: " << metadata.strerror();
                break;
            }
        }
        EXPECT_EQ(filled, count);
        return samples;
    }

    // The burst is in `samples` (received from `from`) exactly at
    // [start, start + length), silence around it.
    void expectBurstAt(const Samples& samples, long long from, long long start, size_t length)
    {
        size_t wrong = 0;
        long long firstWrong = -1;
        for (size_t i = 0; i < samples.size(); ++i) {
            const long long tick = from + (long long)i;
            const bool inBurst = tick >= start && tick < start + (long long)length;
            const std::complex<float> expected = inBurst ? level : std::complex<float>(0.0f, 0.0f);
            if (std::abs(samples[i] - expected) > 0.01f) {
                if (firstWrong < 0)
                    firstWrong = tick - start;
                ++wrong;
            }
        }
        EXPECT_EQ(wrong, 0u) << "first wrong sample at " << firstWrong << " from the burst's start";
    }
};

TEST_P(TransmitBursts, TimedBurstStartsAtItsTimeWhateverItsFirstSendHolds)
{
    // Packets hold 1360 samples: first sends shorter than one, exactly one
    // and longer, the rest following in untimed sends.
    constexpr size_t length = 5000;
    const size_t firstSends[] = {1, 100, 1359, 1360, 1361, 3000};
    auto rx = rxStream("fc32");
    auto tx = txStream("fc32");
    const Samples played(length, level);
    for (const size_t first : firstSends) {
        SCOPED_TRACE(first);
        const uhd::time_spec_t at = usrp->get_time_now() + uhd::time_spec_t(0.1);
        const uhd::time_spec_t from = at - uhd::time_spec_t(0.01);
        const size_t listened = length + 20000;
        rx->issue_stream_cmd(timedCommand(mode::STREAM_MODE_NUM_SAMPS_AND_DONE, listened, from));
        EXPECT_EQ(tx->send(&played.front(), first, burst(false, true, at), 1.0), first);
        size_t sent = first;
        while (sent < length) {
            const size_t now = std::min<size_t>(700, length - sent);
            EXPECT_EQ(tx->send(&played[sent], now, burst(sent + now == length), 1.0), now);
            sent += now;
        }
        expectBurstAt(listen(*rx, listened), ticks(from), ticks(at), length);
        EXPECT_EQ(codes(events(*tx, 0.1)), std::vector<event_code>{uhd::async_metadata_t::EVENT_CODE_BURST_ACK});
    }
}

TEST_P(TransmitBursts, BurstsQueuedAheadAreEachAcknowledgedOnceWhenPlayed)
{
    constexpr size_t bursts = 5, length = 3000;
    constexpr double spacing = 0.03;
    auto rx = rxStream("fc32");
    auto tx = txStream("fc32");
    const Samples played(length, level);
    const uhd::time_spec_t at = usrp->get_time_now() + uhd::time_spec_t(0.15);
    const size_t listened = size_t((bursts * spacing + 0.01) * rate);
    rx->issue_stream_cmd(timedCommand(mode::STREAM_MODE_NUM_SAMPS_AND_DONE, listened, at));
    for (size_t b = 0; b < bursts; ++b) {
        const uhd::time_spec_t start = at + uhd::time_spec_t(spacing * double(b));
        EXPECT_EQ(tx->send(&played.front(), length, burst(true, true, start), 1.0), length);
    }
    EXPECT_LT(usrp->get_time_now(), at) << "the bursts were not queued ahead";
    const Samples received = listen(*rx, listened);
    for (size_t b = 0; b < bursts; ++b) {
        SCOPED_TRACE(b);
        const size_t offset = size_t(spacing * double(b) * rate);
        const Samples one(received.begin() + offset, received.begin() + offset + size_t(spacing * rate));
        expectBurstAt(one, 0, 0, length);
    }
    const auto seen = events(*tx, 0.3);
    ASSERT_EQ(codes(seen), std::vector<event_code>(bursts, uhd::async_metadata_t::EVENT_CODE_BURST_ACK));
    for (size_t b = 0; b < bursts; ++b) {
        ASSERT_TRUE(seen[b].has_time_spec);
        EXPECT_EQ(ticks(seen[b].time_spec), ticks(at + uhd::time_spec_t(spacing * double(b))) + (long long)length - 1)
            << "burst " << b;
    }
}

struct EventCase
{
    const char* what;
    void (*act)(uhd::tx_streamer& tx, const uhd::time_spec_t& now);
    std::vector<event_code> expected;
};

TEST_P(TransmitBursts, EachBurstGetsItsEventsInOrderAndALatePacketNoAcknowledgement)
{
    // As a B210 does, a late burst loses its first packet (1360 samples)
    // with a time error, and what follows it plays and ends the burst.
    using E = uhd::async_metadata_t;
    static const Samples samples(2000, level);
    const EventCase cases[] = {
        {"late burst of one packet",
            [](uhd::tx_streamer& tx, const uhd::time_spec_t& now) {
                tx.send(&samples.front(), 1000, burst(true, true, now - uhd::time_spec_t(0.2)), 1.0);
            },
            {E::EVENT_CODE_TIME_ERROR}},
        {"late burst of two packets",
            [](uhd::tx_streamer& tx, const uhd::time_spec_t& now) {
                tx.send(&samples.front(), samples.size(), burst(true, true, now - uhd::time_spec_t(0.2)), 1.0);
            },
            {E::EVENT_CODE_TIME_ERROR, E::EVENT_CODE_BURST_ACK}},
        {"late burst of part of a packet, ended by an empty send",
            [](uhd::tx_streamer& tx, const uhd::time_spec_t& now) {
                tx.send(&samples.front(), 1000, burst(false, true, now - uhd::time_spec_t(0.2)), 1.0);
                tx.send("", 0, burst(true), 1.0);
            },
            {E::EVENT_CODE_TIME_ERROR}},
        {"late burst of exactly one packet, ended by an empty send",
            [](uhd::tx_streamer& tx, const uhd::time_spec_t& now) {
                tx.send(&samples.front(), 1360, burst(false, true, now - uhd::time_spec_t(0.2)), 1.0);
                tx.send("", 0, burst(true), 1.0);
            },
            {E::EVENT_CODE_TIME_ERROR}},
        {"underrun, then the end",
            [](uhd::tx_streamer& tx, const uhd::time_spec_t&) {
                tx.send(&samples.front(), samples.size(), burst(false), 1.0);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                tx.send(&samples.front(), samples.size(), burst(true), 1.0);
            },
            {E::EVENT_CODE_UNDERFLOW, E::EVENT_CODE_BURST_ACK}},
        {"underrun, then an empty end",
            [](uhd::tx_streamer& tx, const uhd::time_spec_t&) {
                tx.send(&samples.front(), samples.size(), burst(false), 1.0);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
                tx.send("", 0, burst(true), 1.0);
            },
            {E::EVENT_CODE_UNDERFLOW, E::EVENT_CODE_BURST_ACK}},
        {"three late bursts before one look",
            [](uhd::tx_streamer& tx, const uhd::time_spec_t& now) {
                for (int b = 0; b < 3; ++b)
                    tx.send(&samples.front(), samples.size(), burst(true, true, now - uhd::time_spec_t(0.05)), 1.0);
            },
            {E::EVENT_CODE_TIME_ERROR, E::EVENT_CODE_BURST_ACK, E::EVENT_CODE_TIME_ERROR,
                E::EVENT_CODE_BURST_ACK, E::EVENT_CODE_TIME_ERROR, E::EVENT_CODE_BURST_ACK}},
        {"two bursts underrun before one look",
            [](uhd::tx_streamer& tx, const uhd::time_spec_t&) {
                for (int b = 0; b < 2; ++b) {
                    tx.send(&samples.front(), samples.size(), burst(false), 1.0);
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    tx.send(&samples.front(), samples.size(), burst(true), 1.0);
                }
            },
            {E::EVENT_CODE_UNDERFLOW, E::EVENT_CODE_BURST_ACK, E::EVENT_CODE_UNDERFLOW,
                E::EVENT_CODE_BURST_ACK}},
        {"late burst between two in time",
            [](uhd::tx_streamer& tx, const uhd::time_spec_t& now) {
                tx.send(&samples.front(), samples.size(), burst(true), 1.0);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                tx.send(&samples.front(), 1000, burst(true, true, now - uhd::time_spec_t(0.1)), 1.0);
                tx.send(&samples.front(), samples.size(),
                    burst(true, true, now + uhd::time_spec_t(0.3)), 1.0);
            },
            {E::EVENT_CODE_BURST_ACK, E::EVENT_CODE_TIME_ERROR, E::EVENT_CODE_BURST_ACK}},
    };
    auto rx = rxStream("fc32");
    rx->issue_stream_cmd(command(mode::STREAM_MODE_START_CONTINUOUS));
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto tx = txStream("fc32");
        c.act(*tx, usrp->get_time_now());
        EXPECT_EQ(codes(events(*tx, 0.6)), c.expected);
    }
}

// GNU Radio's usrp_sink times the first send of a multi-channel stream
// 0.15 s ahead and never ends the burst: on a busy host that first send may
// come late, and all the stream must lose is the late packet.
TEST_P(TransmitBursts, LateBurstLosesItsFirstPacketAndPlaysTheRestAtOnce)
{
    auto rx = rxStream("fc32");
    auto tx = txStream("fc32");
    const size_t packet = tx->get_max_num_samps();
    const size_t length = 3 * packet + 500;
    const Samples played(length, level);
    const uhd::time_spec_t from = usrp->get_time_now() + uhd::time_spec_t(0.05);
    const size_t listened = size_t(0.2 * rate);
    rx->issue_stream_cmd(timedCommand(mode::STREAM_MODE_NUM_SAMPS_AND_DONE, listened, from));
    while (usrp->get_time_now() < from + uhd::time_spec_t(0.01))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Sent in pieces, as a stream is, the later ones untimed.
    EXPECT_EQ(tx->send(&played.front(), 1000, burst(false, true, from - uhd::time_spec_t(0.1)), 1.0), 1000u);
    EXPECT_EQ(tx->send(&played[1000], length - 1000, burst(true), 1.0), length - 1000);
    const Samples received = listen(*rx, listened);

    const auto loud = std::find_if(received.begin(), received.end(),
        [](const std::complex<float>& x) { return std::abs(x) > 0.1f; });
    ASSERT_NE(loud, received.end()) << "nothing of the late burst played";
    const long long start = ticks(from) + (loud - received.begin());
    expectBurstAt(received, ticks(from), start, length - packet);
    EXPECT_EQ(codes(events(*tx, 0.3)),
        (std::vector<event_code>{uhd::async_metadata_t::EVENT_CODE_TIME_ERROR,
            uhd::async_metadata_t::EVENT_CODE_BURST_ACK}));
}

TEST_P(TransmitBursts, SendHoldsBackOnceTensOfMillisecondsAreQueued)
{
    // 2 s of samples in one send: it returns only when what is left to
    // play is of the order of a B210's host buffer.
    auto tx = txStream("fc32");
    const Samples played(size_t(2.0 * rate), level);
    const uhd::time_spec_t at = usrp->get_time_now() + uhd::time_spec_t(0.05);
    EXPECT_EQ(tx->send(&played.front(), played.size(), burst(true, true, at), 5.0), played.size());
    const double leftToPlay = (at + uhd::time_spec_t(2.0) - usrp->get_time_now()).get_real_secs();
    EXPECT_LT(leftToPlay, 0.1);
    EXPECT_GT(leftToPlay, 0.0);

    // A short timeout takes what fits, not everything.
    const uhd::time_spec_t next = usrp->get_time_now() + uhd::time_spec_t(0.5);
    const size_t taken = tx->send(&played.front(), played.size(), burst(true, true, next), 0.01);
    EXPECT_LT(taken, size_t(0.1 * rate));
    EXPECT_GT(taken, 0u);
}

TEST_P(TransmitBursts, StreamerClosedAfterItsBurstPlaysItWhole)
{
    constexpr size_t length = 300000; // 0.3 s at 1 MS/s
    const Samples played(length, level);
    for (const bool timed : {true, false}) {
        SCOPED_TRACE(timed ? "timed" : "untimed");
        auto rx = rxStream("fc32");
        auto tx = txStream("fc32");
        const uhd::time_spec_t at = usrp->get_time_now() + uhd::time_spec_t(0.15);
        const uhd::time_spec_t from = at - uhd::time_spec_t(0.05);
        const size_t listened = length + size_t(0.4 * rate);
        rx->issue_stream_cmd(timedCommand(mode::STREAM_MODE_NUM_SAMPS_AND_DONE, listened, from));
        // An untimed burst plays from when it is sent: inside what is heard.
        while (!timed && usrp->get_time_now() < from + uhd::time_spec_t(0.01))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(tx->send(&played.front(), length, burst(true, timed, at), 2.0), length);
        tx.reset();
        const Samples received = listen(*rx, listened);
        if (timed) {
            expectBurstAt(received, ticks(from), ticks(at), length);
        } else {
            const auto first = std::find_if(received.begin(), received.end(),
                [](const std::complex<float>& s) { return std::abs(s) > 0.1f; });
            ASSERT_NE(first, received.end());
            const long long start = ticks(from) + (long long)(first - received.begin());
            expectBurstAt(received, ticks(from), start, length);
        }
    }
}

TEST_P(TransmitBursts, UntimedBurstsOnTwoChannelsStayAlignedAndWhole)
{
    // Three untimed bursts of their own levels per channel, back to back,
    // sent in pieces of different sizes, the first larger than what the host
    // may queue (so that the board never runs dry). At a quarter of the
    // usual rate, so that a sanitizer build keeps up. (A burst begun after
    // the library's thread has idled, waiting in turn on each channel's
    // empty FIFO for 100 ms, can still start one turn out of step.)
    const double slowRate = onTheBoard(250e3);
    constexpr size_t bursts = 3, length = 15000;
    const auto levelOf = [](size_t burst, size_t channel) {
        const float step = 0.15f * float(burst + 1);
        return channel == 0 ? std::complex<float>(step, 0.3f) : std::complex<float>(-0.3f, step);
    };
    for (size_t channel : {0, 1}) {
        usrp->set_rx_rate(slowRate, channel);
        usrp->set_tx_rate(slowRate, channel);
    }
    auto rx = rxStream("fc32", {0, 1});
    auto tx = txStream("fc32", {0, 1});
    const uhd::time_spec_t from = usrp->get_time_now() + uhd::time_spec_t(0.1);
    const size_t listened = size_t(0.4 * slowRate);
    rx->issue_stream_cmd(timedCommand(mode::STREAM_MODE_NUM_SAMPS_AND_DONE, listened, from));
    while (usrp->get_time_now() < from + uhd::time_spec_t(0.01))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const size_t pieces[] = {12000, 700, 2300};
    for (size_t b = 0; b < bursts; ++b) {
        std::vector<Samples> levels{Samples(length, levelOf(b, 0)), Samples(length, levelOf(b, 1))};
        size_t sent = 0;
        for (const size_t piece : pieces) {
            std::vector<const void*> buffers{&levels[0][sent], &levels[1][sent]};
            EXPECT_EQ(tx->send(buffers, piece, burst(sent + piece == length), 1.0), piece);
            sent += piece;
        }
    }

    std::vector<Samples> received(2, Samples(listened));
    size_t filled = 0;
    for (int calls = 0; calls < 1000 && filled < listened; ++calls) {
        uhd::rx_metadata_t metadata;
        std::vector<void*> buffers{&received[0][filled], &received[1][filled]};
        filled += rx->recv(buffers, listened - filled, metadata, 1.0);
        ASSERT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_NONE) << metadata.strerror();
    }
    ASSERT_EQ(filled, listened);
    for (size_t b = 0; b < bursts; ++b) {
        SCOPED_TRACE(b);
        long long starts[2];
        for (size_t c = 0; c < 2; ++c) {
            const Samples& got = received[c];
            const auto is = [&](const std::complex<float>& s) { return std::abs(s - levelOf(b, c)) < 0.01f; };
            const auto first = std::find_if(got.begin(), got.end(), is);
            ASSERT_NE(first, got.end()) << "channel " << c << " never played the burst";
            starts[c] = first - got.begin();
            EXPECT_EQ(std::count_if(got.begin(), got.end(), is), (long)length) << "channel " << c;
            EXPECT_TRUE(std::all_of(first, first + length, is)) << "channel " << c << " has a hole";
        }
        EXPECT_EQ(starts[0], starts[1]) << "the channels are not aligned";
    }
    // Nothing but the bursts and silence.
    for (size_t c = 0; c < 2; ++c) {
        const auto known = [&](const std::complex<float>& s) {
            if (std::abs(s) < 0.01f)
                return true;
            for (size_t b = 0; b < bursts; ++b)
                if (std::abs(s - levelOf(b, c)) < 0.01f)
                    return true;
            return false;
        };
        EXPECT_EQ(std::count_if(received[c].begin(), received[c].end(), known), (long)listened)
            << "channel " << c;
    }
    EXPECT_EQ(codes(events(*tx, 0.3)),
        std::vector<event_code>(2 * bursts, uhd::async_metadata_t::EVENT_CODE_BURST_ACK));
}

INSTANTIATE_TEST_SUITE_P(, TransmitBursts, testing::Values(BoardKind::oneChip, BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
