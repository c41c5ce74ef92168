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
#include <iostream>
#include <optional>
#include <set>
#include <thread>

namespace {

using streaming_test::lastTrial;
using streaming_test::Samples;
using streaming_test::StreamFixture;
using vozodud_test::BoardKind;
using mode = uhd::stream_cmd_t::stream_mode_t;
using event_code = uhd::async_metadata_t::event_code_t;

const std::complex<float> level{0.5f, -0.25f};

// One trial of a burst: what was heard from `from`, the burst's time when
// timed, its events, and the untimed packets the board played after a gap.
struct Outcome
{
    uhd::time_spec_t from, at;
    Samples received;
    std::vector<event_code> seen;
    uint64_t afterGap = 0;
};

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

    // The board played an untimed packet after its play ran dry, and the
    // burst came with a silent stretch inside: the host wrote the rest too
    // late. A burst begun untimed after an idle is such a packet too, which
    // the hole tells apart.
    static bool ranDryInside(const Samples& samples, uint64_t packetsAfterGap)
    {
        const auto loud = [](const std::complex<float>& x) { return std::abs(x) > 0.1f; };
        const auto first = std::find_if(samples.begin(), samples.end(), loud);
        if (packetsAfterGap == 0 || first == samples.end())
            return false;
        const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
        return std::count_if(first, last, loud) < last - first;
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

struct InnerTimeCase
{
    bool timed;           // the burst's first send
    size_t firstSend;
    double innerOffset;   // seconds from now, of the second send's time
};

TEST_P(TransmitBursts, TimesInsideABurstAreIgnoredAsABurstStartsOnlyOnce)
{
    // A B210 looks at a packet's time only when a burst begins: a later
    // send's time, passed or ahead, neither drops nor delays its samples.
    const InnerTimeCase cases[] = {
        {false, 2000, -0.2}, {false, 2000, 0.3}, {true, 2000, -0.2}, {true, 2000, 0.3}, {true, 100, 0.3},
    };
    constexpr size_t length = 6000;
    const Samples played(length, level);
    auto rx = rxStream("fc32");
    auto tx = txStream("fc32");
    for (const InnerTimeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.timed ? "timed" : "untimed") << " burst of first send "
                                        << c.firstSend << ", inner time " << c.innerOffset << " s");
        const size_t listened = length + size_t(0.5 * rate);
        // An untimed burst plays once its first transfer is in, so a host
        // that writes the next one too late shifts the rest: that trial is
        // made again, and the last judged whatever it shows.
        const Outcome o = lastTrial(
            [&] {
                Outcome trial;
                trial.at = usrp->get_time_now() + uhd::time_spec_t(0.15);
                trial.from = trial.at - uhd::time_spec_t(0.05);
                board().sampleLink().resetCounters();
                rx->issue_stream_cmd(timedCommand(mode::STREAM_MODE_NUM_SAMPS_AND_DONE, listened, trial.from));
                while (!c.timed && usrp->get_time_now() < trial.from + uhd::time_spec_t(0.01))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                EXPECT_EQ(tx->send(&played.front(), c.firstSend, burst(false, c.timed, trial.at), 1.0), c.firstSend);
                const size_t second = 2000;
                EXPECT_EQ(tx->send(&played[c.firstSend], second,
                              burst(false, true, usrp->get_time_now() + uhd::time_spec_t(c.innerOffset)), 1.0),
                    second);
                const size_t rest = length - c.firstSend - second;
                EXPECT_EQ(tx->send(&played[c.firstSend + second], rest, burst(true), 1.0), rest);
                trial.received = listen(*rx, listened);
                trial.seen = codes(events(*tx, 0.1));
                trial.afterGap = packetsPlayedAfterGap();
                return trial;
            },
            [&](const Outcome& trial) {
                return c.timed ? trial.afterGap > 0 : ranDryInside(trial.received, trial.afterGap);
            },
            "the board's play ran dry inside the burst");
        long long start = ticks(o.at);
        if (!c.timed) {
            const auto first = std::find_if(o.received.begin(), o.received.end(),
                [](const std::complex<float>& s) { return std::abs(s) > 0.1f; });
            ASSERT_NE(first, o.received.end());
            start = ticks(o.from) + (long long)(first - o.received.begin());
        }
        expectBurstAt(o.received, ticks(o.from), start, length);
        EXPECT_EQ(o.seen, std::vector<event_code>{uhd::async_metadata_t::EVENT_CODE_BURST_ACK});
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

TEST_P(TransmitBursts, PauseTheBoardStillCoversIsNoUnderflow)
{
    // The library's thread counts an underflow once its queue stayed empty
    // for 100 ms; at a low rate the transfers in flight and the board's
    // buffer hold more than that. A burst paused for 150 ms after its first
    // part filled them plays on without a gap: nothing ran dry.
    rate = onTheBoard(250e3);
    if (rate > 250e3)
        GTEST_SKIP() << "at this board's lowest rate less than 100 ms is in flight";
    usrp->set_rx_rate(rate, 0);
    usrp->set_tx_rate(rate, 0);
    auto rx = rxStream("fc32");
    auto tx = txStream("fc32");
    constexpr size_t first = 80000, length = 100000;
    const Samples played(length, level);
    const size_t listened = size_t(0.8 * rate) + length;
    // A host that stalled on top of the pause for longer than the board
    // held leaves a real gap, rightly reported: that trial is made again.
    const Outcome o = lastTrial(
        [&] {
            Outcome trial;
            trial.from = usrp->get_time_now() + uhd::time_spec_t(0.1);
            board().sampleLink().resetCounters();
            rx->issue_stream_cmd(timedCommand(mode::STREAM_MODE_NUM_SAMPS_AND_DONE, listened, trial.from));
            while (usrp->get_time_now() < trial.from + uhd::time_spec_t(0.01))
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(tx->send(&played.front(), first, burst(false), 1.0), first);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            EXPECT_EQ(tx->send(&played[first], length - first, burst(true), 1.0), length - first);
            trial.received = listen(*rx, listened);
            trial.seen = codes(events(*tx, 0.1));
            trial.afterGap = packetsPlayedAfterGap();
            return trial;
        },
        [](const Outcome& trial) { return ranDryInside(trial.received, trial.afterGap); },
        "the host stalled past what the board held");
    const auto loud = std::find_if(o.received.begin(), o.received.end(),
        [](const std::complex<float>& x) { return std::abs(x) > 0.1f; });
    ASSERT_NE(loud, o.received.end()) << "nothing of the burst played";
    expectBurstAt(o.received, ticks(o.from), ticks(o.from) + (loud - o.received.begin()), length);
    EXPECT_EQ(o.seen, std::vector<event_code>{uhd::async_metadata_t::EVENT_CODE_BURST_ACK});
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
    // play is of the order of a B210's host buffer. Left to play is what the
    // board had not taken when the send returned: a host slower than the
    // board plays the burst later than its time, but cannot make more of it
    // look played than was.
    auto tx = txStream("fc32");
    const size_t packet = tx->get_max_num_samps();
    const Samples played(size_t(2.0 * rate), level);
    board().sampleLink().resetCounters();
    const uhd::time_spec_t at = usrp->get_time_now() + uhd::time_spec_t(0.05);
    EXPECT_EQ(tx->send(&played.front(), played.size(), burst(true, true, at), 5.0), played.size());
    const virtual_board::LinkCounters gone = board().sampleLink().counters(0);
    const double leftToPlay =
        (double(played.size()) - double((gone.transmitPackets + gone.transmitPacketsLate) * packet)) / rate;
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

// One trial of bursts on several channels: the first burst's number, its
// time when timed, what every channel received from the first sample's time
// (and the recv that failed, if one did), and the events.
struct MultiChannelOutcome
{
    size_t first = 0;
    uhd::time_spec_t at, firstTime;
    // The earliest device time the bursts can have begun to play.
    uhd::time_spec_t playFrom;
    std::vector<Samples> received;
    uhd::rx_metadata_t receiveFailure; // error code none when none failed
    std::vector<event_code> seen;
};

// The host read too late and lost received samples, or started its receive
// streams only once the bursts were playing (a loaded sanitized host starts
// four channels' streams slowly, past the command's lead): such a trial
// says nothing of the bursts.
bool hostFellBehindTheReceive(const MultiChannelOutcome& trial)
{
    return trial.receiveFailure.error_code == uhd::rx_metadata_t::ERROR_CODE_OVERFLOW
        || trial.firstTime > trial.playFrom;
}

// Bursts on several channels as the board played them: each burst's level
// per channel, and what every channel received.
class MultiChannelBursts : public TransmitBursts
{
protected:
    void SetUp() override
    {
        TransmitBursts::SetUp();
        // A quarter of the usual rate, so that a sanitizer build keeps up.
        rate = onTheBoard(250e3);
        usrp->set_rx_rate(rate);
        usrp->set_tx_rate(rate);
        useChannels({0, 1});
    }

    // Streamers for `list`, in place of the ones before.
    void useChannels(const std::vector<size_t>& list)
    {
        rx.reset();
        tx.reset();
        channels = list;
        rx = rxStream("fc32", channels);
        tx = txStream("fc32", channels);
    }

    // Distinct per burst and per device channel.
    static std::complex<float> levelOf(size_t burst, size_t channel)
    {
        const float step = 0.1f * float(burst % 8 + 1);
        const std::complex<float> byChannel[] = {
            {step, 0.3f}, {-0.3f, step}, {step, -0.3f}, {0.3f, -step}};
        return byChannel[channel];
    }

    // Sends burst `b` of `length` samples in pieces of the sizes given (the
    // last one repeated), the first at `at` when timed.
    void sendBurst(size_t b, size_t length, const std::vector<size_t>& pieces, bool timed = false,
        const uhd::time_spec_t& at = uhd::time_spec_t(0.0))
    {
        std::vector<Samples> levels;
        for (const size_t channel : channels)
            levels.emplace_back(length, levelOf(b, channel));
        size_t sent = 0;
        for (size_t p = 0; sent < length; ++p) {
            const size_t piece = std::min(pieces[std::min(p, pieces.size() - 1)], length - sent);
            std::vector<const void*> buffers;
            for (const Samples& level : levels)
                buffers.push_back(&level[sent]);
            EXPECT_EQ(tx->send(buffers, piece, burst(sent + piece == length, timed && sent == 0, at), 1.0),
                piece);
            sent += piece;
        }
    }

    // What every channel received of a counted command issued before, and
    // the time of its first sample. A recv's error fails the test, or is
    // kept in `failure` when that is given.
    std::vector<Samples> receiveAll(
        size_t count, uhd::time_spec_t* firstTime = nullptr, uhd::rx_metadata_t* failure = nullptr)
    {
        std::vector<Samples> received(channels.size(), Samples(count));
        size_t filled = 0;
        for (int calls = 0; calls < 1000 && filled < count; ++calls) {
            uhd::rx_metadata_t metadata;
            std::vector<void*> buffers;
            for (Samples& r : received)
                buffers.push_back(&r[filled]);
            const size_t got = rx->recv(buffers, count - filled, metadata, 1.0);
            if (firstTime && filled == 0 && got > 0)
                *firstTime = metadata.time_spec;
            filled += got;
            if (metadata.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE) {
                if (!failure)
                    ADD_FAILURE() << "recv: " << metadata.strerror();
                else
                    *failure = metadata;
                return received;
            }
        }
        EXPECT_EQ(filled, count);
        return received;
    }

    // Appends to `received` what every channel receives of `count` more
    // samples of the command, as receiveAll does.
    void receiveMore(std::vector<Samples>& received, size_t count, uhd::rx_metadata_t* failure = nullptr)
    {
        const std::vector<Samples> more = receiveAll(count, nullptr, failure);
        for (size_t c = 0; c < received.size(); ++c)
            received[c].insert(received[c].end(), more[c].begin(), more[c].end());
    }

    // Bursts [first, first + lengths.size()) are each in every channel whole,
    // at one start per burst, and besides them there is only silence.
    // Returns each burst's start, as an index into `received`.
    std::vector<long long> expectAlignedAndWhole(
        const std::vector<Samples>& received, size_t first, const std::vector<size_t>& lengths)
    {
        std::vector<long long> startOf;
        for (size_t k = 0; k < lengths.size(); ++k) {
            const size_t b = first + k;
            SCOPED_TRACE(b);
            std::vector<long long> starts(channels.size(), -1);
            for (size_t c = 0; c < channels.size(); ++c) {
                const Samples& got = received[c];
                const auto is = [&](const std::complex<float>& s) {
                    return std::abs(s - levelOf(b, channels[c])) < 0.01f;
                };
                const auto begin = std::find_if(got.begin(), got.end(), is);
                if (begin == got.end()) {
                    ADD_FAILURE() << "channel " << channels[c] << " never played the burst";
                    continue;
                }
                starts[c] = begin - got.begin();
                EXPECT_EQ(std::count_if(got.begin(), got.end(), is), (long)lengths[k]) << "channel " << channels[c];
                EXPECT_TRUE(size_t(got.end() - begin) >= lengths[k] && std::all_of(begin, begin + lengths[k], is))
                    << "channel " << channels[c] << " has a hole";
            }
            EXPECT_EQ(std::count(starts.begin(), starts.end(), starts[0]), (long)starts.size())
                << "the channels are not aligned: starts " << testing::PrintToString(starts);
            startOf.push_back(starts[0]);
        }
        for (size_t c = 0; c < channels.size(); ++c) {
            const auto known = [&](const std::complex<float>& s) {
                if (std::abs(s) < 0.01f)
                    return true;
                for (size_t k = 0; k < lengths.size(); ++k)
                    if (std::abs(s - levelOf(first + k, channels[c])) < 0.01f)
                        return true;
                return false;
            };
            EXPECT_EQ(std::count_if(received[c].begin(), received[c].end(), known), (long)received[c].size())
                << "channel " << channels[c] << " played what it was not given";
        }
        return startOf;
    }

    // Bursts [first, first + count) each played whole and in order on every
    // channel, but with a pause inside, at the same samples on all channels
    // of a chip: each chip's channels stayed together, and that chip's play
    // ran dry. A host falls behind an untimed burst that way (a sanitized
    // one at its start, a loaded one now and then on one chip of two, each
    // fed by its own library thread), too briefly for LimeSuite to count an
    // underflow; such a trial says nothing of the pairing or the sends, and
    // is made again.
    bool pausedAlikeOnItsChip(const std::vector<Samples>& received, size_t first, size_t count, size_t length) const
    {
        bool paused = false;
        for (size_t b = first; b < first + count; ++b) {
            const auto is = [&](size_t c, size_t i) {
                return std::abs(received[c][i] - levelOf(b, channels[c])) < 0.01f;
            };
            for (const size_t chip : {size_t(0), size_t(1)}) {
                std::vector<size_t> onChip;
                for (size_t c = 0; c < channels.size(); ++c)
                    if (channels[c] / 2 == chip)
                        onChip.push_back(c);
                if (onChip.empty())
                    continue;
                std::vector<size_t> played;
                for (size_t i = 0; i < received[0].size(); ++i)
                    if (is(onChip[0], i))
                        played.push_back(i);
                if (played.size() != length)
                    return false;
                for (size_t i = played.front(); i <= played.back(); ++i) {
                    size_t silent = 0, playing = 0;
                    for (const size_t c : onChip) {
                        silent += std::abs(received[c][i]) < 0.01f;
                        playing += is(c, i);
                    }
                    if (silent != onChip.size() && playing != onChip.size())
                        return false;
                    paused |= silent == onChip.size();
                }
            }
        }
        return paused;
    }

    // Issues a receive of `count` samples from 0.1 s ahead and reads its
    // first listenedHead(): starting the receive on every channel may
    // outlast the command's lead (on a sanitized host, with both chips), so
    // a burst is sent once the first samples have come. `trial` holds them,
    // or the receive's failure. Returns the command's time.
    uhd::time_spec_t beginListening(MultiChannelOutcome& trial, size_t count)
    {
        drainReceive();
        const uhd::time_spec_t from = usrp->get_time_now() + uhd::time_spec_t(0.1);
        rx->issue_stream_cmd(timedCommand(mode::STREAM_MODE_NUM_SAMPS_AND_DONE, count, from));
        trial.received = receiveAll(listenedHead(), &trial.firstTime, &trial.receiveFailure);
        trial.playFrom = usrp->get_time_now();
        return from;
    }
    size_t listenedHead() const { return size_t(0.01 * rate); }
    // A trial whose receive failed part way (the host fell behind) left the
    // rest of its command's samples queued: the next trial reads its own.
    void drainReceive()
    {
        std::vector<Samples> scratch(channels.size(), Samples(rx->get_max_num_samps()));
        std::vector<void*> buffers;
        for (Samples& s : scratch)
            buffers.push_back(s.data());
        uhd::rx_metadata_t metadata;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while ((rx->recv(buffers, scratch[0].size(), metadata, 0.1) > 0
                   || metadata.error_code == uhd::rx_metadata_t::ERROR_CODE_OVERFLOW)
               && std::chrono::steady_clock::now() < giveUp) {
        }
    }

    // How burst `b` played on every channel, sample by sample.
    struct PairedPlay
    {
        std::vector<size_t> count; // of its samples, per channel
        size_t unpaired = 0;       // samples one channel played and channel 0 did not, or the reverse
        size_t unknown = 0;        // samples of no burst
        size_t firstAt = 0, lastAt = 0; // where channel 0 played it
        // Channel 0 went silent inside it.
        bool gap() const { return count[0] > 0 && lastAt - firstAt + 1 > count[0]; }
    };
    PairedPlay pairedPlay(const std::vector<Samples>& received, size_t b) const
    {
        PairedPlay play;
        play.count.assign(channels.size(), 0);
        play.firstAt = received[0].size();
        const auto played = [&](size_t c, size_t i) {
            return std::abs(received[c][i] - levelOf(b, channels[c])) < 0.01f;
        };
        for (size_t i = 0; i < received[0].size(); ++i) {
            for (size_t c = 0; c < channels.size(); ++c) {
                play.count[c] += played(c, i);
                play.unknown += !played(c, i) && std::abs(received[c][i]) >= 0.01f;
                play.unpaired += played(c, i) != played(0, i);
            }
            if (played(0, i)) {
                play.firstAt = std::min(play.firstAt, i);
                play.lastAt = i;
            }
        }
        return play;
    }

    // The trial of `count` bursts of `length` from its first says nothing of
    // the bursts: its receive fell behind, or a chip's play ran dry.
    bool hostFellBehind(const MultiChannelOutcome& trial, size_t count, size_t length) const
    {
        return hostFellBehindTheReceive(trial) || pausedAlikeOnItsChip(trial.received, trial.first, count, length);
    }
    static constexpr const char* hostFellBehindWhy =
        "the host fell behind the board: a chip's play ran dry inside a burst, or its receive overflowed or began "
        "late";

    std::vector<size_t> channels;
    uhd::rx_streamer::sptr rx;
    uhd::tx_streamer::sptr tx;
};

// Channels of one chip, of both chips (the two-chip board), one side of each.
const std::vector<std::vector<size_t>> channelSets = {{0, 1}, {0, 2}, {0, 1, 2, 3}, {1, 3}};

TEST_P(MultiChannelBursts, UntimedBurstsBackToBackStayAlignedAndWhole)
{
    // Sent in pieces of different sizes, the first larger than what the
    // host may queue (so that the board never runs dry).
    constexpr size_t bursts = 3, length = 15000;
    for (const std::vector<size_t>& set : channelSets) {
        if (set.back() >= channelCount())
            continue;
        SCOPED_TRACE("channels " + testing::PrintToString(set));
        useChannels(set);
        const size_t listened = size_t(0.4 * rate);
        size_t first = 0;
        const MultiChannelOutcome o = lastTrial(
            [&] {
                MultiChannelOutcome trial;
                trial.first = first;
                first += bursts;
                const uhd::time_spec_t from = usrp->get_time_now() + uhd::time_spec_t(0.1);
                rx->issue_stream_cmd(timedCommand(mode::STREAM_MODE_NUM_SAMPS_AND_DONE, listened, from));
                while (usrp->get_time_now() < from + uhd::time_spec_t(0.01))
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                trial.playFrom = usrp->get_time_now();
                for (size_t b = trial.first; b < trial.first + bursts; ++b)
                    sendBurst(b, length, {12000, 700, 2300});
                trial.received = receiveAll(listened, &trial.firstTime, &trial.receiveFailure);
                trial.seen = codes(events(*tx, 0.3));
                return trial;
            },
            [&](const MultiChannelOutcome& trial) { return hostFellBehind(trial, bursts, length); },
            hostFellBehindWhy);
        if (o.receiveFailure.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE) {
            ADD_FAILURE() << "recv: " << o.receiveFailure.strerror();
            continue;
        }
        expectAlignedAndWhole(o.received, o.first, std::vector<size_t>(bursts, length));
        EXPECT_EQ(o.seen, std::vector<event_code>(set.size() * bursts, uhd::async_metadata_t::EVENT_CODE_BURST_ACK));
    }
}

struct IdleCase
{
    std::vector<size_t> channels;
    double idleSeconds; // since the previous burst was sent
    size_t length;
    std::vector<size_t> pieces;
    std::optional<double> lead; // of a timed burst's time over its send
};

TEST_P(MultiChannelBursts, BurstsBegunAfterTheLinkIdledStartAligned)
{
    // The library's transmit thread, idle, waits in turn on each channel's
    // empty queue for 100 ms: idle stretches that end in either wait, and
    // bursts shorter than one packet, than one host turn, and longer.
    const IdleCase cases[] = {
        {{0, 1}, 0.05, 5000, {5000}, {}},
        {{0, 1}, 0.15, 5000, {5000}, {}},
        {{0, 1}, 0.25, 3000, {100, 700}, {}},
        {{0, 1}, 0.35, 500, {500}, {}},
        {{0, 1}, 0.45, 15000, {12000, 700, 2300}, {}},
        {{0, 1}, 0.55, 1000, {300}, {}},
        {{0, 1}, 0.15, 5000, {5000}, 0.25},
        {{0, 1}, 0.3, 5000, {100, 700}, 0.25},
        // Side B waits for the library's thread to take side A's first
        // packet, which an idle wait on B may hold back 100 ms.
        {{0, 1}, 0.15, 5000, {5000}, 0.12},
        {{0, 1}, 0.25, 3000, {100, 700}, 0.12},
        {{0, 2}, 0.05, 5000, {5000}, {}},
        {{0, 2}, 0.25, 3000, {100, 700}, {}},
        {{0, 2}, 0.35, 500, {500}, {}},
        {{0, 2}, 0.45, 15000, {12000, 700, 2300}, {}},
        {{1, 3}, 0.15, 5000, {5000}, {}},
        {{1, 3}, 0.55, 1000, {300}, {}},
        {{0, 1, 2}, 0.25, 3000, {100, 700}, {}},
        {{0, 1, 2, 3}, 0.05, 5000, {5000}, {}},
        {{0, 1, 2, 3}, 0.15, 5000, {5000}, {}},
        {{0, 1, 2, 3}, 0.25, 3000, {100, 700}, {}},
        {{0, 1, 2, 3}, 0.35, 500, {500}, {}},
        {{0, 1, 2, 3}, 0.45, 15000, {12000, 700, 2300}, {}},
        {{0, 1, 2, 3}, 0.55, 1000, {300}, {}},
        {{0, 1, 2, 3}, 0.3, 5000, {100, 700}, 0.25},
        {{0, 2}, 0.15, 5000, {5000}, 0.25},
    };
    size_t b = 0;
    for (const IdleCase& c : cases) {
        if (c.channels.back() >= channelCount())
            continue;
        SCOPED_TRACE(testing::Message() << "channels " << testing::PrintToString(c.channels) << ", idle "
                                        << c.idleSeconds << " s, " << c.length
                                        << (c.lead ? " timed" : " untimed"));
        if (c.channels != channels)
            useChannels(c.channels);
        const MultiChannelOutcome o = lastTrial(
            [&] {
                MultiChannelOutcome trial;
                trial.first = b++;
                // The first command starts the receive streams, which takes
                // a while, longer than its lead on a sanitized host: a timed
                // burst's start is counted from the first sample's time.
                const uhd::time_spec_t from = usrp->get_time_now() + uhd::time_spec_t(0.1);
                trial.at = from + uhd::time_spec_t(c.idleSeconds + c.lead.value_or(0.0));
                const size_t listened = size_t((c.idleSeconds + 0.6) * rate) + c.length;
                rx->issue_stream_cmd(timedCommand(mode::STREAM_MODE_NUM_SAMPS_AND_DONE, listened, from));
                std::this_thread::sleep_for(std::chrono::duration<double>(0.1 + c.idleSeconds));
                trial.playFrom = c.lead ? trial.at : usrp->get_time_now();
                sendBurst(trial.first, c.length, c.pieces, c.lead.has_value(), trial.at);
                trial.received = receiveAll(listened, &trial.firstTime, &trial.receiveFailure);
                trial.seen = codes(events(*tx, 0.1));
                return trial;
            },
            [&](const MultiChannelOutcome& trial) { return hostFellBehind(trial, 1, c.length); },
            hostFellBehindWhy);
        if (o.receiveFailure.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE) {
            ADD_FAILURE() << "recv: " << o.receiveFailure.strerror();
            continue;
        }
        const std::vector<long long> starts = expectAlignedAndWhole(o.received, o.first, {c.length});
        if (c.lead) {
            EXPECT_EQ(ticks(o.firstTime) + starts[0], ticks(o.at));
        }
        EXPECT_EQ(o.seen, std::vector<event_code>(c.channels.size(), uhd::async_metadata_t::EVENT_CODE_BURST_ACK));
    }
}

TEST_P(MultiChannelBursts, ChannelsOfATimedReceiveStartTogetherWhenStartingTookLonger)
{
    // The first command starts the streams, one channel after the other,
    // which takes longer than its 10 ms lead: both channels still begin at
    // one time, the one the call reports.
    const uhd::time_spec_t from = usrp->get_time_now() + uhd::time_spec_t(0.01);
    const uhd::time_spec_t at = from + uhd::time_spec_t(0.3);
    const size_t length = 5000, listened = size_t(0.5 * rate);
    rx->issue_stream_cmd(timedCommand(mode::STREAM_MODE_NUM_SAMPS_AND_DONE, listened, from));
    sendBurst(0, length, {length}, true, at);
    uhd::time_spec_t first;
    const std::vector<long long> starts = expectAlignedAndWhole(receiveAll(listened, &first), 0, {length});
    EXPECT_EQ(ticks(first) + starts[0], ticks(at));
}


TEST_P(MultiChannelBursts, BurstPausedPastTheLibrarysWaitStaysPaired)
{
    // Paused for longer than the library's thread waits on an empty queue,
    // a burst resumes with its channels still paired sample by sample,
    // nothing replayed: if the pause outlasted what the board held, every
    // channel has the same gap and each reports its underflow; if not,
    // there is no gap and no underflow. On channels of both chips, one
    // chip's wait for its threads must not starve the other's.
    constexpr size_t first = 80000, length = 100000;
    std::vector<std::vector<size_t>> channelSets{{0, 1}};
    if (channelCount() == 4)
        channelSets.push_back({0, 1, 2, 3});
    for (const std::vector<size_t>& set : channelSets) {
        SCOPED_TRACE("channels " + testing::PrintToString(set));
        if (set != channels)
            useChannels(set);
        const size_t n = channels.size();
        std::vector<Samples> levels;
        for (const size_t channel : channels)
            levels.emplace_back(length, levelOf(0, channel));
        const auto buffersFrom = [&](size_t offset) {
            std::vector<const void*> buffers;
            for (const Samples& level : levels)
                buffers.push_back(&level[offset]);
            return buffers;
        };
        const size_t listened = size_t(0.8 * rate) + length;
        // The burst's rest plays after its send: LimeSuite may hold each
        // chip's second side for its whole 100 ms wait first, and as long
        // again covers the host's turns.
        const double restLasts = double(length - first) / rate + 0.2;
        struct PausedTrial
        {
            MultiChannelOutcome outcome;
            // The receive ended too soon after the rest was sent to hold it:
            // the host had read the receive's start late.
            bool windowTooShort = false;
        };
        const PausedTrial paused = lastTrial(
            [&] {
                PausedTrial made;
                MultiChannelOutcome& trial = made.outcome;
                const uhd::time_spec_t from = beginListening(trial, listened);
                if (trial.receiveFailure.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE)
                    return made;
                EXPECT_EQ(tx->send(buffersFrom(0), first, burst(false), 1.0), first);
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
                const uhd::time_spec_t restSent = usrp->get_time_now();
                EXPECT_EQ(tx->send(buffersFrom(first), length - first, burst(true), 1.0), length - first);
                made.windowTooShort = (from + uhd::time_spec_t::from_ticks(listened, rate) - restSent).get_real_secs()
                    < restLasts;
                receiveMore(trial.received, listened - listenedHead(), &trial.receiveFailure);
                trial.seen = codes(events(*tx, 0.1));
                return made;
            },
            [](const PausedTrial& t) { return hostFellBehindTheReceive(t.outcome) || t.windowTooShort; },
            "the host fell behind the board: its receive overflowed, or it read the receive's start too late for "
            "the window to hold the burst");
        const MultiChannelOutcome& o = paused.outcome;
        if (o.receiveFailure.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE) {
            ADD_FAILURE() << "recv: " << o.receiveFailure.strerror();
            continue;
        }
        const PairedPlay play = pairedPlay(o.received, 0);
        EXPECT_EQ(play.count, std::vector<size_t>(n, length))
            << "played from " << play.firstAt << " to " << play.lastAt << " of " << o.received[0].size()
            << " received";
        EXPECT_EQ(play.unpaired, 0u) << "the channels are not paired";
        EXPECT_EQ(play.unknown, 0u) << "played what it was not given";
        const bool gap = play.gap();
        std::multiset<event_code> expected;
        for (size_t c = 0; c < n; ++c) {
            expected.insert(uhd::async_metadata_t::EVENT_CODE_BURST_ACK);
            if (gap)
                expected.insert(uhd::async_metadata_t::EVENT_CODE_UNDERFLOW);
        }
        EXPECT_EQ(std::multiset<event_code>(o.seen.begin(), o.seen.end()), expected) << (gap ? "with a gap" : "no gap");
    }
}

TEST_P(MultiChannelBursts, WriteAsTheLibrarysWaitRunsOutStaysPaired)
{
    // The library's thread, waiting on side A's empty queue, gives up 100 ms
    // after the last write to it, and counts the underflow only once it has
    // the queue's lock back. A write that comes about then may find nothing
    // counted yet and still land after the thread gave up: the thread goes
    // on to side B without it. Unpaired, B's packet would go with stale
    // samples for A, and A would stay a packet behind to the burst's end.
    // The burst pauses after a part of a packet, and resumes at moments
    // around the end of that wait, microseconds apart.
    constexpr size_t packet = 680; // per channel, of two channels on a chip
    constexpr size_t part = 100, length = 4 * packet;
    useChannels({0, 1});
    std::vector<Samples> levels;
    // Burst b's levels, made at its first send.
    const auto buffersOf = [&](size_t b, size_t offset) {
        if (offset == 0) {
            levels.clear();
            for (const size_t channel : channels)
                levels.emplace_back(length, levelOf(b, channel));
        }
        std::vector<const void*> buffers;
        for (const Samples& level : levels)
            buffers.push_back(&level[offset]);
        return buffers;
    };
    const size_t listened = size_t(0.6 * rate);
    size_t b = 0;
    for (int offsetMicroseconds = -100; offsetMicroseconds <= 300; offsetMicroseconds += 25) {
        SCOPED_TRACE(testing::Message() << "resumed " << offsetMicroseconds << " us after the wait's end");
        const MultiChannelOutcome o = lastTrial(
            [&] {
                MultiChannelOutcome trial;
                trial.first = b++;
                beginListening(trial, listened);
                if (trial.receiveFailure.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE)
                    return trial;
                EXPECT_EQ(tx->send(buffersOf(trial.first, 0), packet, burst(false), 1.0), packet);
                // The thread has taken the first packet of both sides and waits on A.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                EXPECT_EQ(tx->send(buffersOf(trial.first, packet), part, burst(false), 1.0), part);
                const auto resumeAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(100)
                                      + std::chrono::microseconds(offsetMicroseconds);
                std::this_thread::sleep_until(resumeAt - std::chrono::milliseconds(2));
                while (std::chrono::steady_clock::now() < resumeAt) {
                }
                const size_t rest = length - packet - part;
                EXPECT_EQ(tx->send(buffersOf(trial.first, packet + part), rest, burst(true), 1.0), rest);
                receiveMore(trial.received, listened - listenedHead(), &trial.receiveFailure);
                trial.seen = codes(events(*tx, 0.1));
                return trial;
            },
            hostFellBehindTheReceive, "the host fell behind the board: its receive overflowed or began late");
        if (o.receiveFailure.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE) {
            ADD_FAILURE() << "recv: " << o.receiveFailure.strerror();
            continue;
        }
        const PairedPlay play = pairedPlay(o.received, o.first);
        EXPECT_EQ(play.count, std::vector<size_t>(channels.size(), length));
        EXPECT_EQ(play.unpaired, 0u) << "the channels are not paired";
        EXPECT_EQ(play.unknown, 0u) << "played what it was not given";
        // Each channel acknowledges the burst once, and nothing was late.
        const std::multiset<event_code> seen(o.seen.begin(), o.seen.end());
        EXPECT_EQ(seen.count(uhd::async_metadata_t::EVENT_CODE_BURST_ACK), channels.size())
            << testing::PrintToString(o.seen);
        EXPECT_EQ(seen.count(uhd::async_metadata_t::EVENT_CODE_BURST_ACK)
                + seen.count(uhd::async_metadata_t::EVENT_CODE_UNDERFLOW),
            seen.size())
            << testing::PrintToString(o.seen);
        // The library sends the packets it took only once its transfer is
        // full, the burst ends, or its waits on both sides ran out; in the
        // last case the first packet goes alone and the rest follows in the
        // next transfer. Where a packet plays for longer than that next
        // transfer takes to follow (2.72 ms at the one-chip board's
        // 250 kS/s), the board goes silent only now and then, when the
        // transfer comes later than its packet plays; the host sees
        // transfers leave, not arrive, and cannot tell. A burst that played
        // without a gap must not report one. At the two-chip board's
        // 2.5 MS/s a packet plays in 0.27 ms, less than the next transfer
        // mostly takes over its link: either outcome is in that margin.
        if (kind() == BoardKind::oneChip && !play.gap()) {
            EXPECT_EQ(seen.count(uhd::async_metadata_t::EVENT_CODE_UNDERFLOW), 0u)
                << "an underflow reported for a burst that played without a gap";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, MultiChannelBursts, testing::Values(BoardKind::oneChip, BoardKind::twoChip),
    vozodud_test::boardKindName);

INSTANTIATE_TEST_SUITE_P(, TransmitBursts, testing::Values(BoardKind::oneChip, BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
