// Receive and transmit started at the same moment from two threads, as GNU
// Radio starts a usrp_source and a usrp_sink, then closed from those threads:
// the timed receive start is honoured to the sample and the timed burst
// lands at its time stamp on every channel, in loopback, run after run.

#include "stream_fixture.hpp"

#include <atomic>
#include <cmath>
#include <complex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using streaming_test::StreamFixture;
using vozodud_test::BoardKind;
using mode = uhd::stream_cmd_t::stream_mode_t;
using Buffer = std::vector<std::complex<float>>;

// The lowest rate both boards take.
constexpr double rate = 2.5e6;
constexpr size_t burstLength = 4000;
#ifdef VOZODUD_SANITIZED
// Starting both streams takes the sanitized library several times as long,
// and a host loaded with other sanitized tests may keep either thread from
// its core for a good part of a second.
constexpr double receiveLead = 1.0;
#else
constexpr double receiveLead = 0.1;
#endif
constexpr double burstLead = receiveLead + 0.05;
// What every call may wait: nothing can come before the lead has passed.
constexpr double callTimeout = burstLead + 1.0;
// From the receive start on: the lead to the burst, the burst, then quiet.
constexpr size_t receiveLength = size_t((burstLead - receiveLead) * rate) + burstLength + 2000;
constexpr int runs = 10;

// A level of its own on each channel, so a channel carrying another's
// samples shows.
std::complex<float> levelOf(size_t channel)
{
    return {0.2f + 0.1f * float(channel), -0.3f + 0.05f * float(channel)};
}

// What the receiving thread got.
struct Reception
{
    std::vector<Buffer> samples;
    size_t count = 0;
    uhd::time_spec_t firstTime{0.0};
    uhd::rx_metadata_t::error_code_t error = uhd::rx_metadata_t::ERROR_CODE_NONE;
};

void receiveFrom(uhd::rx_streamer& rx, const uhd::time_spec_t& at, Reception& got)
{
    uhd::stream_cmd_t command(mode::STREAM_MODE_NUM_SAMPS_AND_DONE);
    command.num_samps = receiveLength;
    command.stream_now = false;
    command.time_spec = at;
    rx.issue_stream_cmd(command);
    for (int calls = 0; calls < 1000 && got.count < receiveLength; ++calls) {
        std::vector<void*> buffers;
        for (auto& channel : got.samples)
            buffers.push_back(&channel[got.count]);
        uhd::rx_metadata_t metadata;
        const size_t n = rx.recv(buffers, receiveLength - got.count, metadata, callTimeout);
        if (metadata.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE) {
            got.error = metadata.error_code;
            return;
        }
        if (got.count == 0 && n)
            got.firstTime = metadata.time_spec;
        got.count += n;
    }
}

// Sends the burst, then waits for every channel's acknowledgement.
size_t transmitAt(uhd::tx_streamer& tx, const std::vector<Buffer>& bursts, const uhd::time_spec_t& at,
    size_t& acknowledged)
{
    std::vector<const void*> buffers;
    for (const auto& burst : bursts)
        buffers.push_back(burst.data());
    uhd::tx_metadata_t metadata;
    metadata.start_of_burst = metadata.end_of_burst = metadata.has_time_spec = true;
    metadata.time_spec = at;
    const size_t sent = tx.send(buffers, burstLength, metadata, callTimeout);
    uhd::async_metadata_t event;
    while (acknowledged < bursts.size() && tx.recv_async_msg(event, callTimeout))
        if (event.event_code == uhd::async_metadata_t::EVENT_CODE_BURST_ACK)
            ++acknowledged;
    return sent;
}

using SimultaneousStart = StreamFixture;

TEST_P(SimultaneousStart, TimedReceiveAndBurstStartExactlyAtTheirTimes)
{
    setScenario(/*loopback=*/true, /*paced=*/true, /*withCarrier=*/false);
    usrp->set_rx_rate(rate);
    usrp->set_tx_rate(rate);
    std::vector<std::vector<size_t>> channelSets = {{0}, {0, 1}};
    if (channelCount() == 4)
        channelSets.insert(channelSets.end(), {{2, 3}, {0, 1, 2, 3}});

    for (const auto& channels : channelSets) {
        const size_t n = channels.size();
        std::vector<Buffer> bursts;
        for (size_t c : channels)
            bursts.emplace_back(burstLength, levelOf(c));
        for (int run = 0; run < runs; ++run) {
            SCOPED_TRACE(testing::Message() << n << " channels from " << channels[0] << ", run " << run);
            auto rx = rxStream("fc32", channels);
            auto tx = txStream("fc32", channels);
            const uhd::time_spec_t now = usrp->get_time_now();
            const uhd::time_spec_t receiveAt = now + uhd::time_spec_t(receiveLead);
            const uhd::time_spec_t burstAt = now + uhd::time_spec_t(burstLead);

            // Released together; each thread closes its own streamer.
            std::atomic<bool> go{false};
            Reception got;
            got.samples.assign(n, Buffer(receiveLength));
            size_t sent = 0, acknowledged = 0;
            std::thread receiver([&] {
                while (!go)
                    std::this_thread::yield();
                receiveFrom(*rx, receiveAt, got);
                rx.reset();
            });
            std::thread transmitter([&] {
                while (!go)
                    std::this_thread::yield();
                sent = transmitAt(*tx, bursts, burstAt, acknowledged);
                tx.reset();
            });
            go = true;
            receiver.join();
            transmitter.join();

            ASSERT_EQ(got.error, uhd::rx_metadata_t::ERROR_CODE_NONE);
            ASSERT_EQ(got.count, receiveLength);
            ASSERT_EQ(sent, burstLength);
            EXPECT_EQ(acknowledged, n);
            EXPECT_EQ(got.firstTime.to_ticks(rate), receiveAt.to_ticks(rate));
            const long long burstStart = burstAt.to_ticks(rate) - receiveAt.to_ticks(rate);
            for (size_t c = 0; c < n; ++c) {
                SCOPED_TRACE("channel " + std::to_string(channels[c]));
                long long firstLoud = -1, lastLoud = -1, wrong = 0;
                for (size_t i = 0; i < receiveLength; ++i) {
                    if (std::abs(got.samples[c][i]) < 0.1f)
                        continue;
                    if (firstLoud < 0)
                        firstLoud = (long long)i;
                    lastLoud = (long long)i;
                    wrong += std::abs(got.samples[c][i] - levelOf(channels[c])) > 0.01f;
                }
                EXPECT_EQ(firstLoud, burstStart);
                EXPECT_EQ(lastLoud, burstStart + (long long)burstLength - 1);
                EXPECT_EQ(wrong, 0);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(, SimultaneousStart, testing::Values(BoardKind::oneChip, BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
