// A multi-channel receive started at once (stream_now, as rx_samples_to_file,
// benchmark_rate and GNU Radio's usrp_source start one) delivers its
// channels as one device: a burst looped back on every channel shows at the
// same sample index on each, at the tick the call's time stamp gives; every
// sample counted was written; a loss on one chip is an overflow of the
// whole streamer, after which the channels are still in step.

#include "stream_fixture.hpp"

#include "virtual_board/sample_link.hpp"

#include <atomic>
#include <chrono>
#include <complex>
#include <string>
#include <thread>
#include <vector>

namespace {

using streaming_test::lastTrial;
using streaming_test::StreamFixture;
using vozodud_test::BoardKind;
using mode = uhd::stream_cmd_t::stream_mode_t;
using Buffer = std::vector<std::complex<float>>;

// The lowest rate both boards take.
constexpr double rate = 2.5e6;
constexpr size_t burstLength = 3000;
#ifdef VOZODUD_SANITIZED
constexpr double burstLead = 0.5; // starting streams takes the sanitized library longer
#else
constexpr double burstLead = 0.15;
#endif
// The device tick a capture holding the burst sent at `at` runs to.
long long capturedUntil(const uhd::time_spec_t& at)
{
    return at.to_ticks(rate) + (long long)burstLength + 5000;
}
// What no receive produces: the link's full scale is 1.
const std::complex<float> unwritten(7.0f, -7.0f);

// Sample k of the burst sent on the streamer's channel c: a level of its
// own per channel, so a channel carrying another's samples shows, and a
// phase that turns with k, so a sample out of its place shows.
std::complex<float> burstSample(size_t channel, size_t k)
{
    return std::polar(0.3f + 0.1f * float(channel), 0.7f * float(channel) + 0.01f * float(k));
}

// What the receive loop got, in the order the device delivered it.
struct Capture
{
    std::vector<Buffer> samples;
    size_t count = 0;
    long long firstTick = 0;
    int overflows = 0;
    long long lostTicks = 0; // the time stamps' jump over each overflow
    std::string fault;       // the first broken rule, "" when none
};

// Where the channel's loopback burst sits in the capture, and how many of
// its samples differ from what was sent there.
struct BurstSeen
{
    long long first = -1, last = -1, wrong = 0;
};

BurstSeen burstIn(const Buffer& samples, size_t count, size_t channel)
{
    BurstSeen seen;
    for (size_t i = 0; i < count; ++i) {
        if (std::abs(samples[i]) < 0.1f)
            continue;
        if (seen.first < 0)
            seen.first = (long long)i;
        seen.last = (long long)i;
        seen.wrong += std::abs(samples[i] - burstSample(channel, i - size_t(seen.first))) > 0.01f;
    }
    return seen;
}

class AlignedReceive : public StreamFixture
{
protected:
    void SetUp() override
    {
        StreamFixture::SetUp();
        setScenario(/*loopback=*/true, /*paced=*/true, /*withCarrier=*/false);
        usrp->set_rx_rate(rate);
        usrp->set_tx_rate(rate);
    }

    std::vector<std::vector<size_t>> channelSets() const
    {
        if (channelCount() == 2)
            return {{0, 1}};
        return {{0, 1}, {2, 3}, {0, 1, 2, 3}};
    }

    // Sends every channel its burst at `at`.
    void sendBurst(uhd::tx_streamer& tx, const uhd::time_spec_t& at)
    {
        std::vector<Buffer> bursts(tx.get_num_channels(), Buffer(burstLength));
        for (size_t c = 0; c < bursts.size(); ++c)
            for (size_t k = 0; k < burstLength; ++k)
                bursts[c][k] = burstSample(c, k);
        std::vector<const void*> buffers;
        for (const auto& burst : bursts)
            buffers.push_back(burst.data());
        uhd::tx_metadata_t metadata;
        metadata.start_of_burst = metadata.end_of_burst = metadata.has_time_spec = true;
        metadata.time_spec = at;
        ASSERT_EQ(tx.send(buffers, burstLength, metadata, 1.0), burstLength);
    }

    // Receives from device tick `from` (before the command that starts the
    // receive) until the stamps reach `until`, `perCall` samples a call at
    // most, into buffers filled with `unwritten`. The end is a device time,
    // not a count from the first sample: starting the streams takes a
    // while, much longer on a sanitized host, and a count would end the
    // capture that much before the burst it must hold. Checks
    // as it goes that the time stamps count the samples delivered and that
    // every sample counted was written. One metadata record serves every
    // call, as applications do.
    Capture receive(uhd::rx_streamer& rx, size_t perCall, double timeout, long long from, long long until)
    {
        Capture got;
        const size_t capacity = size_t(until - from) + perCall;
        got.samples.assign(rx.get_num_channels(), Buffer(capacity, unwritten));
        uhd::rx_metadata_t metadata;
        long long next = 0;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((got.count == 0 || next < until) && std::chrono::steady_clock::now() < giveUp) {
            if (got.count + perCall > capacity) {
                got.fault = "more samples than the time since the receive was started holds";
                return got;
            }
            std::vector<void*> buffers;
            for (auto& channel : got.samples)
                buffers.push_back(&channel[got.count]);
            const size_t n = rx.recv(buffers, perCall, metadata, timeout);
            if (metadata.error_code == uhd::rx_metadata_t::ERROR_CODE_OVERFLOW && got.count == 0) {
                continue; // before the capture's first sample, which the stamps count from
            } else if (metadata.error_code == uhd::rx_metadata_t::ERROR_CODE_OVERFLOW) {
                ++got.overflows;
                got.lostTicks += metadata.time_spec.to_ticks(rate) - next;
                next = metadata.time_spec.to_ticks(rate);
            } else if (metadata.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE
                       && metadata.error_code != uhd::rx_metadata_t::ERROR_CODE_TIMEOUT) {
                got.fault = "error " + std::to_string(int(metadata.error_code));
                return got;
            }
            if (n > perCall) {
                got.fault = "more samples than asked for";
                return got;
            }
            if (n == 0) {
                if (timeout == 0.0) // as a polling application does, not a spinning one
                    std::this_thread::sleep_for(std::chrono::microseconds(300));
                continue;
            }
            const long long stamp = metadata.time_spec.to_ticks(rate);
            // Made before the command: a chip that streamed on for the
            // transmitter kept its last packets in the FPGA's receive FIFO
            // while no receive thread read it.
            if (got.count == 0 && stamp < from)
                continue;
            if (got.count == 0)
                got.firstTick = next = stamp;
            if (stamp != next) {
                got.fault = "a call stamped " + std::to_string(stamp - next) + " ticks off";
                return got;
            }
            for (size_t c = 0; c < got.samples.size(); ++c)
                for (size_t i = got.count; i < got.count + n; ++i)
                    if (got.samples[c][i] == unwritten) {
                        got.fault = "channel " + std::to_string(c) + " sample " + std::to_string(i)
                                    + " counted but never written";
                        return got;
                    }
            got.count += n;
            next += (long long)n;
        }
        return got;
    }
};

struct CallShape
{
    size_t perCall; // 0: get_max_num_samps
    double timeout;
};

TEST_P(AlignedReceive, ChannelsStartedAtOnceDeliverTheSameInstantAtTheSameIndex)
{
    const CallShape shapes[] = {
        {1000, 0.1}, {3000, 0.1}, {5000, 0.1}, {0, 0.1},
        {1000, 0.0}, {3000, 0.0}, {5000, 0.0}, {0, 0.0},
    };
    for (const auto& channels : channelSets()) {
        for (const CallShape& shape : shapes) {
            auto rx = rxStream("fc32", channels);
            auto tx = txStream("fc32", channels);
            const size_t perCall = shape.perCall ? shape.perCall : rx->get_max_num_samps();
            SCOPED_TRACE(testing::Message() << testing::PrintToString(channels) << ", " << perCall
                                            << " a call, timeout " << shape.timeout);
            // A host too loaded to keep up drops packets: that trial says
            // nothing of alignment and is made again with fresh times.
            uhd::time_spec_t burstAt;
            const Capture got = lastTrial(
                [&] {
                    const long long from = usrp->get_time_now().to_ticks(rate);
                    rx->issue_stream_cmd(command(mode::STREAM_MODE_START_CONTINUOUS));
                    burstAt = usrp->get_time_now() + uhd::time_spec_t(burstLead);
                    sendBurst(*tx, burstAt);
                    Capture trial = receive(*rx, perCall, shape.timeout, from, capturedUntil(burstAt));
                    rx->issue_stream_cmd(command(mode::STREAM_MODE_STOP_CONTINUOUS));
                    return trial;
                },
                [](const Capture& trial) { return trial.overflows > 0 && trial.fault.empty(); },
                "the host fell behind the board: its receive lost packets");
            ASSERT_EQ(got.fault, "");
            ASSERT_EQ(got.overflows, 0) << "every trial lost packets";
            const long long expected = burstAt.to_ticks(rate) - got.firstTick;
            for (size_t c = 0; c < channels.size(); ++c) {
                SCOPED_TRACE("channel " + std::to_string(channels[c]));
                const BurstSeen seen = burstIn(got.samples[c], got.count, c);
                EXPECT_EQ(seen.first, expected);
                EXPECT_EQ(seen.last, expected + (long long)burstLength - 1);
                EXPECT_EQ(seen.wrong, 0);
            }
        }
    }
}

TEST_P(AlignedReceive, LossOnOneChipIsAnOverflowOfTheStreamerAndTheChannelsStayInStep)
{
    // The last chip loses packets; a streamer over every channel reports it,
    // and a burst sent after the loss still lines up on all of them.
    const size_t lastChip = channelCount() / 2 - 1;
    std::vector<size_t> channels(channelCount());
    for (size_t c = 0; c < channels.size(); ++c)
        channels[c] = c;
    constexpr unsigned lostPackets = 3;
    const long long packetSamples = 680; // two sides share a chip's packets

    auto rx = rxStream("fc32", channels);
    auto tx = txStream("fc32", channels);
    // A host too loaded to keep up loses packets of its own: that trial
    // cannot tell which loss was the board's and is made again.
    uhd::time_spec_t burstAt;
    const Capture got = lastTrial(
        [&] {
            const long long from = usrp->get_time_now().to_ticks(rate);
            rx->issue_stream_cmd(command(mode::STREAM_MODE_START_CONTINUOUS));
            const double lead = burstLead + 0.1;
            burstAt = usrp->get_time_now() + uhd::time_spec_t(lead);
            sendBurst(*tx, burstAt);
            // The loss comes at the board's time halfway to the burst. Armed
            // from the receive loop it would land wherever the board is when
            // the host gets its first samples: a host that reads late
            // (sanitized, it takes that long to fill the capture's buffers)
            // reads what the library queued, and the loss would come after
            // the capture ends.
            std::atomic<bool> received{false};
            std::thread arming([&] {
                auto& link = board().sampleLink();
                const uint64_t lossAt = link.sampleCounter(lastChip) + uint64_t(lead / 2 * rate);
                while (!received && link.sampleCounter(lastChip) < lossAt)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (!received) // else it would fall in the next trial
                    link.dropReceivePackets(lastChip, lostPackets);
            });
            Capture trial = receive(*rx, 2000, 0.1, from, capturedUntil(burstAt));
            received = true;
            arming.join();
            rx->issue_stream_cmd(command(mode::STREAM_MODE_STOP_CONTINUOUS));
            return trial;
        },
        [](const Capture& trial) { return trial.overflows != 1 && trial.fault.empty(); },
        "the host lost packets of its own besides the board's");
    ASSERT_EQ(got.fault, "");
    ASSERT_EQ(got.overflows, 1);
    EXPECT_EQ(got.lostTicks, lostPackets * packetSamples);
    const long long expected = burstAt.to_ticks(rate) - got.firstTick - got.lostTicks;
    for (size_t c = 0; c < channels.size(); ++c) {
        SCOPED_TRACE("channel " + std::to_string(c));
        const BurstSeen seen = burstIn(got.samples[c], got.count, c);
        EXPECT_EQ(seen.first, expected);
        EXPECT_EQ(seen.last, expected + (long long)burstLength - 1);
        EXPECT_EQ(seen.wrong, 0);
    }
}

TEST_P(AlignedReceive, TimeSetWhileStreamingMovesTheStampsAndNothingWaits)
{
    // The stamps jump to the new time, back or ahead; the channels stay in
    // step and every call is served at once, not after the old time comes back.
    std::vector<size_t> channels(channelCount());
    for (size_t c = 0; c < channels.size(); ++c)
        channels[c] = c;
    auto rx = rxStream("fc32", channels);
    rx->issue_stream_cmd(command(mode::STREAM_MODE_START_CONTINUOUS));
    constexpr size_t perCall = 2500;
    std::vector<Buffer> samples(channels.size(), Buffer(perCall));
    std::vector<void*> buffers;
    for (auto& channel : samples)
        buffers.push_back(channel.data());
    uhd::rx_metadata_t metadata;
    for (const double newTime : {0.0, 100.0, 3.0}) {
        SCOPED_TRACE(newTime);
        for (int calls = 0; calls < 20; ++calls)
            ASSERT_EQ(rx->recv(buffers, perCall, metadata, 0.1), perCall);
        usrp->set_time_now(uhd::time_spec_t(newTime));
        ASSERT_EQ(rx->recv(buffers, perCall, metadata, 0.1), perCall);
        ASSERT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_NONE);
        // Samples already on the host when the time was set carry it too.
        EXPECT_NEAR(metadata.time_spec.get_real_secs(), newTime, 0.1);
        long long next = metadata.time_spec.to_ticks(rate) + (long long)perCall;
        for (int calls = 0; calls < 20; ++calls) {
            ASSERT_EQ(rx->recv(buffers, perCall, metadata, 0.1), perCall);
            ASSERT_EQ(metadata.time_spec.to_ticks(rate), next);
            next += (long long)perCall;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, AlignedReceive, testing::Values(BoardKind::oneChip, BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
