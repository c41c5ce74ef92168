// Control calls made by one thread while another receives on two channels:
// the stream keeps delivering at its rate, in host time and in device time.
// A call that stalled the data path or slowed the board's clock would show
// as samples missing per second without a word to the receiver.

#include "channel_fixture.hpp"
#include "virtual_board/sample_link.hpp"

#include <uhd/stream.hpp>
#include <uhd/types/metadata.hpp>
#include <uhd/types/tune_request.hpp>

#include <atomic>
#include <chrono>
#include <complex>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <vector>

using namespace channel_test;

namespace {

#ifdef VOZODUD_SANITIZED
constexpr double sampleRate = 1e6; // what a sanitized host keeps up with
// A sanitized receiver, sharing the slowed host with a thread that tunes,
// may fall a tenth of a second behind the board without losing a sample;
// a stalled stream delivers a fraction of this.
constexpr double hostRateFloor = 0.7;
#else
constexpr double sampleRate = 10e6;
constexpr double hostRateFloor = 0.95;
#endif
constexpr auto streamingTime = std::chrono::milliseconds(600);

struct Delivery
{
    uint64_t samples = 0;     // per channel
    uint64_t gapSamples = 0;  // skipped by the timestamps
    uint64_t overflows = 0;
    uint64_t otherErrors = 0;
    double hostSeconds = 0;   // from the first recv's return to the last's
    double deviceSeconds = 0; // the timestamps' span over the same recvs
};

// How fast the board's own sample counter ran while `during` ran, in
// samples per second of host time.
template <typename During>
double boardClockRate(virtual_board::Board& board, During&& during)
{
    const auto startHost = std::chrono::steady_clock::now();
    const uint64_t startCount = board.sampleLink().sampleCounter(0);
    during();
    const uint64_t endCount = board.sampleLink().sampleCounter(0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startHost).count();
    return double(endCount - startCount) / seconds;
}

Delivery receiveWhile(uhd::rx_streamer& rx, double rate, const std::atomic<bool>& running)
{
    const size_t length = rx.get_max_num_samps();
    std::vector<std::vector<std::complex<float>>> buffers(2, std::vector<std::complex<float>>(length));
    const std::vector<void*> pointers{buffers[0].data(), buffers[1].data()};
    Delivery delivery;
    bool started = false;
    long long firstTick = 0, nextTick = 0;
    std::chrono::steady_clock::time_point firstReturn, lastReturn;
    while (running) {
        uhd::rx_metadata_t metadata;
        const size_t got = rx.recv(pointers, length, metadata, 1.0);
        const auto returned = std::chrono::steady_clock::now();
        if (metadata.error_code == uhd::rx_metadata_t::ERROR_CODE_OVERFLOW)
            ++delivery.overflows;
        else if (metadata.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE)
            ++delivery.otherErrors;
        if (got == 0 || !metadata.has_time_spec)
            continue;
        const long long tick = metadata.time_spec.to_ticks(rate);
        if (!started) {
            // The first recv's samples may have waited in the link: the
            // count starts after them.
            started = true;
            firstTick = nextTick = tick + static_cast<long long>(got);
            firstReturn = returned;
            continue;
        }
        if (tick > nextTick)
            delivery.gapSamples += static_cast<uint64_t>(tick - nextTick);
        nextTick = tick + static_cast<long long>(got);
        delivery.samples += got;
        lastReturn = returned;
    }
    delivery.hostSeconds = std::chrono::duration<double>(lastReturn - firstReturn).count();
    delivery.deviceSeconds = double(nextTick - firstTick) / rate;
    return delivery;
}

struct ControlCall
{
    const char* name;
    std::function<void(uhd::usrp::multi_usrp& usrp, size_t channel, unsigned round)> call;
};

const ControlCall controlCalls[] = {
    {"receive gain", [](uhd::usrp::multi_usrp& u, size_t c, unsigned r) {
         u.set_rx_gain(double(r % 77), c);
         u.get_rx_gain(c);
     }},
    {"transmit gain", [](uhd::usrp::multi_usrp& u, size_t c, unsigned r) {
         u.set_tx_gain(double(r % 90), c);
         u.get_tx_gain(c);
     }},
    {"transmit gain read", [](uhd::usrp::multi_usrp& u, size_t c, unsigned) { u.get_tx_gain(c); }},
    {"receive tune, RF and DSP", [](uhd::usrp::multi_usrp& u, size_t c, unsigned r) {
         u.set_rx_freq(uhd::tune_request_t(100e6 + 1e5 * (r % 50), 2e6), c);
         u.get_rx_freq(c);
     }},
    {"transmit tune, RF and DSP", [](uhd::usrp::multi_usrp& u, size_t c, unsigned r) {
         u.set_tx_freq(uhd::tune_request_t(900e6 + 1e5 * (r % 50), -2e6), c);
         u.get_tx_freq(c);
     }},
    {"receive bandwidth", [](uhd::usrp::multi_usrp& u, size_t c, unsigned r) {
         u.set_rx_bandwidth(5e6 + 1e6 * (r % 30), c);
         u.get_rx_bandwidth(c);
     }},
    {"transmit bandwidth", [](uhd::usrp::multi_usrp& u, size_t c, unsigned r) {
         u.set_tx_bandwidth(5e6 + 1e6 * (r % 30), c);
         u.get_tx_bandwidth(c);
     }},
    {"receive antenna", [](uhd::usrp::multi_usrp& u, size_t c, unsigned r) {
         u.set_rx_antenna(r % 2 ? "RX2" : "TX/RX", c);
     }},
    {"DC offset removal", [](uhd::usrp::multi_usrp& u, size_t c, unsigned r) {
         u.set_rx_dc_offset(r % 2 == 0, c);
     }},
    {"sensors", [](uhd::usrp::multi_usrp& u, size_t c, unsigned) {
         u.get_rx_sensor("lo_locked", c);
         u.get_rx_sensor("temp", c);
         u.get_tx_sensor("lo_locked", c);
     }},
};

class ControlWhileStreamingTest : public ChannelFixture
{
};

TEST_P(ControlWhileStreamingTest, StreamKeepsItsRateWhileEachKindOfCallIsMade)
{
    for (size_t channel = 0; channel < channelCount(); ++channel)
        usrp->set_rx_rate(onTheBoard(sampleRate), channel);
    const double rate = usrp->get_rx_rate(0);
    for (const auto& kind : controlCalls) {
        SCOPED_TRACE(kind.name);
        uhd::stream_args_t args("fc32");
        args.channels = {0, 1};
        const auto rx = usrp->get_rx_stream(args);
        rx->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS);

        std::atomic<bool> streaming{true}, controlling{true};
        unsigned calls = 0;
        auto controller = std::async(std::launch::async, [&] {
            for (unsigned round = 0; controlling; ++round, ++calls)
                kind.call(*usrp, round % channelCount(), round);
        });
        auto receiver = std::async(std::launch::async, [&] { return receiveWhile(*rx, rate, streaming); });
        const double clockRate =
            boardClockRate(board(), [] { std::this_thread::sleep_for(streamingTime); });
        controlling = false;
        controller.get();
        streaming = false;
        const Delivery d = receiver.get();
        rx->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_STOP_CONTINUOUS);

        std::printf("%-26s %5u calls: %.3f MS/s per host second, %.3f MS/s per device second, "
                    "board clock %.3f MS/s, %llu samples skipped, %llu overflows\n",
            kind.name, calls, d.samples / d.hostSeconds / 1e6, d.samples / d.deviceSeconds / 1e6,
            clockRate / 1e6, (unsigned long long)d.gapSamples, (unsigned long long)d.overflows);
        EXPECT_GT(calls, 0u);
        EXPECT_EQ(d.otherErrors, 0u);
        // The board's time runs on at the rate, whatever the call does to
        // the chip: no pause the timestamps would not show.
        EXPECT_NEAR(clockRate / rate, 1.0, 0.02);
        // And the samples come: a gap now and then under a loaded host is
        // reported (timestamps, overflow), never a stalled stream.
        EXPECT_GT(d.samples / d.hostSeconds, hostRateFloor * rate);
        if (d.gapSamples > 0) {
            EXPECT_GT(d.overflows, 0u) << "samples skipped without an overflow";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, ControlWhileStreamingTest,
    testing::Values(vozodud_test::BoardKind::oneChip, vozodud_test::BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
