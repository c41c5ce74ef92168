// The receive streamer on the virtual board: the idle wait, the stream
// commands (counted, timed, continuous, through the property tree), the
// one-packet limit, the formats and the timestamps.

#include "stream_fixture.hpp"

#include "virtual_board/sample_link.hpp"

#include <uhd/types/tune_request.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace {

using streaming_test::Samples;
using streaming_test::StreamFixture;
using streaming_test::toneShare;
using vozodud_test::BoardKind;
using mode = uhd::stream_cmd_t::stream_mode_t;

constexpr double rate = 2e6;
// The default carrier (100.25 MHz) with the receiver at 100 MHz.
constexpr double toneCycles = 250e3 / rate;

class Receive : public StreamFixture
{
protected:
    void SetUp() override
    {
        StreamFixture::SetUp();
        usrp->set_rx_rate(rate, 0);
        usrp->set_rx_rate(rate, 1);
        usrp->set_rx_freq(uhd::tune_request_t(100e6), 0);
        usrp->set_rx_freq(uhd::tune_request_t(100e6), 1);
        // The gain stays where the device starts: the default carrier at
        // -15 dBFS, far above the noise and the link's rounding.
    }

    static double secondsSince(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }

    long long ticks(const uhd::time_spec_t& time) const { return time.to_ticks(rate); }

};

struct IdleCase
{
    double timeout;
    double longest; // generous: the machines are shared
};

TEST_P(Receive, IdleRecvWaitsOutItsTimeoutAndLeavesTheTimeAlone)
{
    auto rx = rxStream();
    const IdleCase cases[] = {
        {0.1, 1.0},
        {0.0, 0.05},
        {-5.0, 0.05}, // negative: no wait, not a wrapped huge one
        {std::numeric_limits<double>::quiet_NaN(), 0.05},
    };
    for (const IdleCase& c : cases) {
        SCOPED_TRACE(c.timeout);
        Samples buffer(100);
        uhd::rx_metadata_t metadata;
        metadata.has_time_spec = true;
        metadata.time_spec = uhd::time_spec_t(3.0);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(rx->recv(&buffer.front(), buffer.size(), metadata, c.timeout), 0u);
        const double elapsed = secondsSince(start);
        EXPECT_GE(elapsed, c.timeout > 0 ? c.timeout : 0.0);
        EXPECT_LE(elapsed, c.longest);
        EXPECT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_TIMEOUT);
        EXPECT_TRUE(metadata.has_time_spec);
        EXPECT_EQ(metadata.time_spec, uhd::time_spec_t(3.0));
    }
}

struct CountedCase
{
    const char* name;
    mode streamMode;
    bool timed;
};

TEST_P(Receive, CountedCommandsDeliverExactlyTheirCountThenStop)
{
    const CountedCase cases[] = {
        {"done now", mode::STREAM_MODE_NUM_SAMPS_AND_DONE, false},
        {"done timed", mode::STREAM_MODE_NUM_SAMPS_AND_DONE, true},
        {"more now", mode::STREAM_MODE_NUM_SAMPS_AND_MORE, false},
    };
    constexpr size_t count = 5000;
    for (const CountedCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto rx = rxStream();
        const uhd::time_spec_t start = usrp->get_time_now() + uhd::time_spec_t(0.2);
        rx->issue_stream_cmd(c.timed ? timedCommand(c.streamMode, count, start)
                                     : command(c.streamMode, count));
        size_t total = 0;
        size_t calls = 0;
        bool endOfBurst = false;
        uhd::time_spec_t firstTime;
        Samples buffer(3000); // more than what is left on the last call
        while (total < count && calls++ < 20) {
            uhd::rx_metadata_t metadata;
            const size_t got = rx->recv(&buffer.front(), buffer.size(), metadata, 1.0);
            ASSERT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_NONE)
                << metadata.strerror();
            if (total == 0)
                firstTime = metadata.time_spec;
            total += got;
            EXPECT_FALSE(endOfBurst) << "end of burst before the last samples";
            endOfBurst = metadata.end_of_burst;
        }
        EXPECT_EQ(total, count);
        EXPECT_EQ(endOfBurst, c.streamMode == mode::STREAM_MODE_NUM_SAMPS_AND_DONE);
        if (c.timed) {
            EXPECT_EQ(ticks(firstTime), ticks(start));
        }

        uhd::rx_metadata_t after;
        EXPECT_EQ(rx->recv(&buffer.front(), buffer.size(), after, 0.1), 0u);
        EXPECT_EQ(after.error_code, uhd::rx_metadata_t::ERROR_CODE_TIMEOUT);
    }
}

TEST_P(Receive, TimedContinuousStartDiscardsWhatComesBeforeAndThenRunsOn)
{
    auto rx = rxStream();
    const uhd::time_spec_t start = usrp->get_time_now() + uhd::time_spec_t(0.3);
    rx->issue_stream_cmd(timedCommand(mode::STREAM_MODE_START_CONTINUOUS, 0, start));
    Samples buffer(1000);
    uhd::rx_metadata_t first;
    // The wait for the start fits in this timeout, not in a short one.
    ASSERT_EQ(rx->recv(&buffer.front(), buffer.size(), first, 2.0), buffer.size());
    EXPECT_EQ(ticks(first.time_spec), ticks(start));
    uhd::rx_metadata_t second;
    const size_t got = rx->recv(&buffer.front(), buffer.size(), second, 1.0);
    EXPECT_EQ(ticks(second.time_spec), ticks(start) + 1000);
    EXPECT_GT(got, 0u);
    EXPECT_GT(toneShare(&buffer.front(), got, toneCycles), 0.8);

    rx->issue_stream_cmd(command(mode::STREAM_MODE_STOP_CONTINUOUS));
    uhd::rx_metadata_t stopped;
    rx->recv(&buffer.front(), buffer.size(), stopped, 0.1);
    EXPECT_EQ(stopped.error_code, uhd::rx_metadata_t::ERROR_CODE_TIMEOUT);
}

TEST_P(Receive, OnePacketFlagLimitsACallToOneLibraryTransfer)
{
    auto rx = rxStream();
    rx->issue_stream_cmd(command(mode::STREAM_MODE_START_CONTINUOUS));
    Samples buffer(10 * rx->get_max_num_samps());
    uhd::rx_metadata_t metadata;
    const size_t got = rx->recv(&buffer.front(), buffer.size(), metadata, 1.0, true);
    EXPECT_GT(got, 0u);
    EXPECT_LE(got, rx->get_max_num_samps());
    EXPECT_EQ(rx->recv(&buffer.front(), buffer.size(), metadata, 1.0, false), buffer.size());
}

// Receives `count` samples in the streamer's format, scaled so that the
// library's full scale is 1.0.
template <class Item, int fullScale>
Samples receiveScaled(uhd::rx_streamer& rx, size_t count)
{
    std::vector<std::complex<Item>> raw(count);
    size_t total = 0;
    for (int calls = 0; total < count && calls < 50; ++calls) {
        uhd::rx_metadata_t metadata;
        total += rx.recv(&raw[total], count - total, metadata, 1.0);
        if (metadata.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE)
            break;
    }
    Samples scaled(total);
    for (size_t i = 0; i < total; ++i)
        scaled[i] = std::complex<float>(float(double(raw[i].real()) / fullScale),
            float(double(raw[i].imag()) / fullScale));
    return scaled;
}

struct FormatCase
{
    const char* format;
    Samples (*receive)(uhd::rx_streamer&, size_t);
};

TEST_P(Receive, EveryFormatCarriesTheSameCarrierAtTheSameScale)
{
    // fc32 and fc64 are the library's floats unscaled; sc16 is its integers,
    // the 12-bit link's samples shifted up by four bits.
    const FormatCase cases[] = {
        {"fc32", receiveScaled<float, 1>},
        {"fc64", receiveScaled<double, 1>},
        {"sc16", receiveScaled<int16_t, 2047 * 16>},
    };
    constexpr size_t count = 8000;
    double reference = 0.0;
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.format);
        auto rx = rxStream(c.format);
        rx->issue_stream_cmd(command(mode::STREAM_MODE_NUM_SAMPS_AND_DONE, count));
        const Samples samples = c.receive(*rx, count);
        ASSERT_EQ(samples.size(), count);
        EXPECT_GT(toneShare(samples.data(), count, toneCycles), 0.9);
        const double level = streaming_test::meanMagnitude(samples.data(), count);
        EXPECT_GT(level, 0.0);
        if (reference == 0.0)
            reference = level;
        EXPECT_NEAR(level, reference, 0.05 * reference);
    }
}

TEST_P(Receive, EveryFormatHoldsExactlyWhatTheLinkCarried)
{
    // Every 12-bit code, looped back: "sc16" is the code shifted up four
    // bits, "fc32" the code over full scale as a 32-bit float, "fc64" that
    // very float widened.
    setScenario(/*loopback=*/true, /*paced=*/true, /*withCarrier=*/false);
    usrp->set_tx_rate(rate, 0);
    std::vector<std::complex<int16_t>> sc16;
    for (int code = -2048; code < 2048; ++code)
        sc16.push_back({int16_t(code * 16), int16_t((-1 - code) * 16)});
    auto tx = txStream("sc16");
    const auto receive = [&](const char* format, auto item) {
        SCOPED_TRACE(format);
        auto rx = rxStream(format);
        uhd::tx_metadata_t burst;
        burst.has_time_spec = true;
        burst.time_spec = usrp->get_time_now() + uhd::time_spec_t(0.1);
        burst.end_of_burst = true;
        EXPECT_EQ(tx->send(sc16.data(), sc16.size(), burst, 1.0), sc16.size());
        return receivedFrom<decltype(item)>(*rx, burst.time_spec, sc16.size());
    };
    const auto asSc16 = receive("sc16", int16_t());
    const auto asFc32 = receive("fc32", float());
    const auto asFc64 = receive("fc64", double());
    ASSERT_EQ(asSc16.size(), sc16.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < sc16.size(); ++i) {
        const std::complex<float> fc32(float(sc16[i].real() / 16) / 2047.0f,
            float(sc16[i].imag() / 16) / 2047.0f);
        mismatches += asSc16[i] != sc16[i] || asFc32[i] != fc32
                      || asFc64[i] != std::complex<double>(fc32);
    }
    EXPECT_EQ(mismatches, 0u);
}

TEST_P(Receive, TimestampsCountSamplesAcrossCalls)
{
    auto rx = rxStream();
    rx->issue_stream_cmd(command(mode::STREAM_MODE_START_CONTINUOUS));
    Samples buffer(777);
    uhd::rx_metadata_t first;
    ASSERT_EQ(rx->recv(&buffer.front(), buffer.size(), first, 1.0), buffer.size());
    uhd::rx_metadata_t second;
    ASSERT_EQ(rx->recv(&buffer.front(), buffer.size(), second, 1.0), buffer.size());
    ASSERT_TRUE(first.has_time_spec && second.has_time_spec);
    EXPECT_EQ(ticks(second.time_spec) - ticks(first.time_spec), 777);
}

struct OverflowCase
{
    const char* format;
    std::vector<size_t> channels;
    size_t packetSamples; // per channel
};

TEST_P(Receive, LostPacketsAreAnOverflowOfTheirOwnAndTheSamplesAfterComeNext)
{
    // As on a B210: the call that finds the gap returns no samples, with the
    // time of the first sample after it; the next call starts there, so an
    // application that skips a call with an error loses nothing more.
    const OverflowCase cases[] = {
        {"fc32", {0}, 1360},
        {"sc16", {0, 1}, 680},
    };
    for (const OverflowCase& c : cases) {
        SCOPED_TRACE(c.format);
        auto rx = rxStream(c.format, c.channels);
        rx->issue_stream_cmd(command(mode::STREAM_MODE_START_CONTINUOUS));
        std::vector<std::vector<std::complex<float>>> buffers(
            c.channels.size(), std::vector<std::complex<float>>(c.packetSamples));
        std::vector<void*> pointers;
        for (auto& buffer : buffers)
            pointers.push_back(buffer.data());
        uhd::rx_metadata_t metadata;
        ASSERT_EQ(rx->recv(pointers, c.packetSamples, metadata, 1.0), c.packetSamples);
        long long next = ticks(metadata.time_spec) + (long long)c.packetSamples;
        constexpr long long lostPackets = 3;
        board().sampleLink().dropReceivePackets(0, lostPackets);

        size_t got = 0;
        for (int calls = 0; calls < 200; ++calls) {
            got = rx->recv(pointers, c.packetSamples, metadata, 1.0);
            if (metadata.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE)
                break;
            ASSERT_EQ(ticks(metadata.time_spec), next) << "a gap without an overflow";
            next += (long long)got;
        }
        ASSERT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_OVERFLOW);
        EXPECT_EQ(got, 0u);
        ASSERT_TRUE(metadata.has_time_spec);
        const long long afterGap = ticks(metadata.time_spec);
        EXPECT_EQ(afterGap - next, lostPackets * (long long)c.packetSamples);

        EXPECT_EQ(rx->recv(pointers, c.packetSamples, metadata, 1.0), c.packetSamples);
        EXPECT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_NONE);
        EXPECT_EQ(ticks(metadata.time_spec), afterGap);
        EXPECT_EQ(rx->recv(pointers, c.packetSamples, metadata, 1.0), c.packetSamples);
        EXPECT_EQ(ticks(metadata.time_spec), afterGap + (long long)c.packetSamples);
        rx->issue_stream_cmd(command(mode::STREAM_MODE_STOP_CONTINUOUS));
    }
}

TEST_P(Receive, SamplesHeldAtAStopNeverReachTheNextCommand)
{
    // An overflow holds the samples after the gap for the next call; a stop
    // before that call ends what they belonged to. The next command gets
    // its own samples only: from its time, or for one started at once,
    // none from before it was issued.
    for (const bool timed : {true, false}) {
        SCOPED_TRACE(timed ? "timed" : "at once");
        auto rx = rxStream("fc32", {0, 1});
        rx->issue_stream_cmd(command(mode::STREAM_MODE_START_CONTINUOUS));
        Samples a(1000), b(1000);
        const std::vector<void*> buffers{a.data(), b.data()};
        uhd::rx_metadata_t metadata;
        ASSERT_EQ(rx->recv(buffers, a.size(), metadata, 1.0), a.size());
        board().sampleLink().dropReceivePackets(0, 2);
        for (int calls = 0; calls < 200 && metadata.error_code == uhd::rx_metadata_t::ERROR_CODE_NONE;
             ++calls)
            rx->recv(buffers, a.size(), metadata, 1.0);
        ASSERT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_OVERFLOW);
        const uhd::time_spec_t heldFrom = metadata.time_spec;

        rx->issue_stream_cmd(command(mode::STREAM_MODE_STOP_CONTINUOUS));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const uhd::time_spec_t issuedAt = usrp->get_time_now();
        const uhd::time_spec_t at = issuedAt + uhd::time_spec_t(0.05);
        rx->issue_stream_cmd(timed ? timedCommand(mode::STREAM_MODE_NUM_SAMPS_AND_DONE, a.size(), at)
                                   : command(mode::STREAM_MODE_NUM_SAMPS_AND_DONE, a.size()));
        EXPECT_EQ(rx->recv(buffers, a.size(), metadata, 1.0), a.size());
        EXPECT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_NONE);
        if (timed)
            EXPECT_EQ(ticks(metadata.time_spec), ticks(at));
        else // well after what was held, whatever the start's own latency
            EXPECT_GT(metadata.time_spec.get_real_secs(), heldFrom.get_real_secs() + 0.04);
    }
}

TEST_P(Receive, CommandWhoseTimeHasPassedIsALateCommandWithNoSamples)
{
    auto rx = rxStream();
    Samples buffer(1000);
    for (const mode commandMode :
        {mode::STREAM_MODE_NUM_SAMPS_AND_DONE, mode::STREAM_MODE_START_CONTINUOUS}) {
        SCOPED_TRACE(int(commandMode));
        const uhd::time_spec_t past = usrp->get_time_now() - uhd::time_spec_t(0.1);
        rx->issue_stream_cmd(timedCommand(commandMode, buffer.size(), past));
        uhd::rx_metadata_t metadata;
        EXPECT_EQ(rx->recv(&buffer.front(), buffer.size(), metadata, 1.0), 0u);
        EXPECT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_LATE_COMMAND);
        EXPECT_EQ(rx->recv(&buffer.front(), buffer.size(), metadata, 0.1), 0u);
        EXPECT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_TIMEOUT);
    }
    // A command in time after it is served whole, from its time.
    const uhd::time_spec_t ahead = usrp->get_time_now() + uhd::time_spec_t(0.05);
    rx->issue_stream_cmd(timedCommand(mode::STREAM_MODE_NUM_SAMPS_AND_DONE, buffer.size(), ahead));
    uhd::rx_metadata_t metadata;
    EXPECT_EQ(rx->recv(&buffer.front(), buffer.size(), metadata, 1.0), buffer.size());
    EXPECT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_NONE);
    EXPECT_EQ(ticks(metadata.time_spec), ticks(ahead));
}

TEST_P(Receive, TwoChannelCommandsThroughTheTreeActOnceOnTheStreamer)
{
    auto rx = rxStream("fc32", {0, 1});
    // multi_usrp writes the command to every channel's stream_cmd property;
    // the streamer serving both delivers the count once.
    constexpr size_t count = 3000;
    usrp->issue_stream_cmd(command(mode::STREAM_MODE_NUM_SAMPS_AND_DONE, count));
    Samples a(count), b(count);
    size_t total = 0;
    uhd::rx_metadata_t metadata;
    for (int calls = 0; total < count && calls < 20; ++calls) {
        std::vector<void*> buffs{&a[total], &b[total]};
        total += rx->recv(buffs, count - total, metadata, 1.0);
        ASSERT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_NONE);
    }
    EXPECT_EQ(total, count);
    EXPECT_TRUE(metadata.end_of_burst);
    EXPECT_GT(toneShare(b.data(), count, toneCycles), 0.9);
    std::vector<void*> buffs{&a[0], &b[0]};
    EXPECT_EQ(rx->recv(buffs, count, metadata, 0.1), 0u);
    EXPECT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_TIMEOUT);

    // The property of channel 1 alone starts the whole streamer.
    tree->access<uhd::stream_cmd_t>("/mboards/0/rx_dsps/1/stream_cmd")
        .set(command(mode::STREAM_MODE_START_CONTINUOUS));
    EXPECT_EQ(rx->recv(buffs, 500, metadata, 1.0), 500u);
    // And a channel without a receiver takes a command without effect.
    rx.reset();
    tree->access<uhd::stream_cmd_t>("/mboards/0/rx_dsps/0/stream_cmd")
        .set(command(mode::STREAM_MODE_START_CONTINUOUS));
}

INSTANTIATE_TEST_SUITE_P(, Receive, testing::Values(BoardKind::oneChip),
    vozodud_test::boardKindName);

class SecondChipReceive : public StreamFixture
{
};

TEST_P(SecondChipReceive, ChannelsOfBothChipsStreamTogetherFromOneTime)
{
    // The lowest rate the two-chip board's FPGA clocks its interfaces at.
    const double twoChipRate = 2.5e6;
    for (const size_t channel : {0, 3}) {
        usrp->set_rx_rate(twoChipRate, channel);
        usrp->set_rx_freq(uhd::tune_request_t(100e6), channel);
    }
    // Channel 3 is side B of the second chip, which keeps its own counter.
    auto rx = rxStream("fc32", {0, 3});
    const uhd::time_spec_t start = usrp->get_time_now() + uhd::time_spec_t(0.2);
    rx->issue_stream_cmd(timedCommand(mode::STREAM_MODE_NUM_SAMPS_AND_DONE, 4000, start));
    Samples a(4000), b(4000);
    size_t total = 0;
    uhd::rx_metadata_t metadata;
    for (int calls = 0; total < a.size() && calls < 20; ++calls) {
        std::vector<void*> buffs{&a[total], &b[total]};
        const size_t got = rx->recv(buffs, a.size() - total, metadata, 1.0);
        ASSERT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_NONE);
        if (total == 0) {
            EXPECT_EQ(metadata.time_spec.to_ticks(twoChipRate), start.to_ticks(twoChipRate));
        }
        total += got;
    }
    EXPECT_EQ(total, a.size());
    // The first samples after a start still carry the receiver's settling.
    EXPECT_GT(toneShare(a.data(), a.size(), 250e3 / twoChipRate), 0.8);
    EXPECT_GT(toneShare(b.data(), b.size(), 250e3 / twoChipRate), 0.8);
}

INSTANTIATE_TEST_SUITE_P(, SecondChipReceive, testing::Values(BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
