// Eight application threads read and write every kind of channel property
// on every channel while a receive and a transmit streamer move samples at
// 10 MS/s in loopback. Under ThreadSanitizer (the threaded run) this shows
// the races; here it shows that every call returns, nothing deadlocks, and
// no sample goes missing without the receiver being told.

#include "tests/support/device_fixture.hpp"
#include "virtual_board/sample_link.hpp"

#include <gtest/gtest.h>
#include <uhd/stream.hpp>

#include <atomic>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vozodud_test;
using namespace std::chrono_literals;
using Sample = std::complex<float>;

constexpr double sampleRate = 10e6;
constexpr auto streamingTime = 10s;
constexpr size_t controlThreads = 8;
// Long enough for the slowest call under a sanitizer; a thread still busy
// after it is taken as deadlocked.
constexpr auto callsMustEndWithin = 60s;

struct ReceiveTally
{
    uint64_t samples = 0;
    uint64_t gaps = 0;           // jumps in the timestamps
    uint64_t unreportedGaps = 0; // of those, not told by an overflow just before
    uint64_t overflows = 0;
    uint64_t otherErrors = 0;
};

class ConcurrentUse : public DeviceFixture
{
protected:
    void SetUp() override
    {
        DeviceFixture::SetUp();
        virtual_board::Scenario scenario;
        scenario.loopback = true;
        scenario.paced = true;
        board().setScenario(scenario);
    }

    // Every kind of channel property, on channel c, with a value that
    // varies with the round but leaves the data path's rate alone. Each
    // entry writes and reads one property.
    std::vector<std::function<void(size_t c, unsigned round)>> propertyCalls()
    {
        auto& u = *usrp;
        return {
            [&u](size_t c, unsigned) { u.set_rx_rate(sampleRate, c); u.get_rx_rate(c); u.get_rx_rates(c); },
            [&u](size_t c, unsigned) { u.set_tx_rate(sampleRate, c); u.get_tx_rate(c); },
            [&u](size_t c, unsigned r) {
                u.set_rx_freq(uhd::tune_request_t(100e6 + 1e6 * (r % 900)), c);
                u.get_rx_freq(c);
                u.get_rx_freq_range(c);
            },
            [&u](size_t c, unsigned r) {
                u.set_tx_freq(uhd::tune_request_t(200e6 + 1e6 * (r % 900)), c);
                u.get_tx_freq(c);
            },
            [&u](size_t c, unsigned r) { u.set_rx_gain(double(r % 70), c); u.get_rx_gain(c); u.get_rx_gain_names(c); },
            [&u](size_t c, unsigned r) { u.set_tx_gain(double(r % 80), c); u.get_tx_gain(c); },
            [&u](size_t c, unsigned r) { u.set_rx_antenna(r % 2 ? "RX2" : "TX/RX", c); u.get_rx_antenna(c); },
            [&u](size_t c, unsigned) { u.set_tx_antenna("TX/RX", c); u.get_tx_antenna(c); },
            [&u](size_t c, unsigned r) { u.set_rx_bandwidth(5e6 + 1e6 * (r % 30), c); u.get_rx_bandwidth(c); },
            [&u](size_t c, unsigned r) { u.set_tx_bandwidth(5e6 + 1e6 * (r % 30), c); u.get_tx_bandwidth(c); },
            [&u](size_t c, unsigned r) { u.set_rx_dc_offset(r % 2 == 0, c); },
            [&u](size_t c, unsigned) { u.get_rx_sensor("lo_locked", c); u.get_rx_sensor("temp", c); },
            [&u](size_t c, unsigned) { u.get_tx_sensor("lo_locked", c); u.get_rx_sensor_names(c); },
            // The time is read only: writing it would move the timestamps
            // the loss check follows.
            [&u](size_t, unsigned) { u.get_time_now(); u.get_time_last_pps(); },
        };
    }
};

// `rate` is the one the chip runs at, which may differ from the one asked
// for in its last digits: timestamps count its ticks.
void receive(uhd::rx_streamer& stream, double rate, const std::atomic<bool>& running,
    ReceiveTally& tally)
{
    const size_t length = stream.get_max_num_samps();
    std::vector<std::vector<Sample>> buffers(2, std::vector<Sample>(length));
    std::vector<void*> pointers{buffers[0].data(), buffers[1].data()};
    uhd::rx_metadata_t metadata;
    bool haveNext = false;
    long long nextTick = 0;
    // As on a B210, an overflow comes in a call of its own, with no samples,
    // and the gap shows in the samples of the next.
    bool overflowReported = false;
    while (running) {
        const size_t got = stream.recv(pointers, length, metadata, 1.0);
        const bool overflow = metadata.error_code == uhd::rx_metadata_t::ERROR_CODE_OVERFLOW;
        tally.overflows += overflow;
        overflowReported = overflowReported || overflow;
        if (!overflow && metadata.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE)
            ++tally.otherErrors;
        if (got == 0 || !metadata.has_time_spec)
            continue;
        const long long tick = metadata.time_spec.to_ticks(rate);
        if (haveNext && tick != nextTick) {
            ++tally.gaps;
            tally.unreportedGaps += !overflowReported;
        }
        overflowReported = false;
        nextTick = tick + static_cast<long long>(got);
        haveNext = true;
        tally.samples += got;
    }
}

void transmit(uhd::tx_streamer& stream, const std::atomic<bool>& running, uint64_t& sent)
{
    const size_t length = stream.get_max_num_samps();
    std::vector<Sample> tone(length, Sample(0.5f, -0.25f));
    std::vector<const void*> pointers(2, tone.data());
    uhd::tx_metadata_t metadata;
    while (running)
        sent += stream.send(pointers, length, metadata, 1.0);
    metadata.end_of_burst = true;
    stream.send(pointers, 0, metadata, 1.0);
}

TEST_P(ConcurrentUse, PropertiesWhileStreamingInLoopback)
{
    for (size_t c = 0; c < channelCount(); ++c) {
        usrp->set_rx_rate(sampleRate, c);
        usrp->set_tx_rate(sampleRate, c);
    }
    uhd::stream_args_t streamArgs("fc32", "sc16");
    streamArgs.channels = {0, 1};
    auto rx = usrp->get_rx_stream(streamArgs);
    auto tx = usrp->get_tx_stream(streamArgs);
    rx->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS);
    board().sampleLink().resetCounters();

    std::atomic<bool> streaming{true}, controlling{true};
    ReceiveTally received;
    uint64_t sent = 0;
    const double actualRate = usrp->get_rx_rate(0);
    auto receiver =
        std::async(std::launch::async, [&] { receive(*rx, actualRate, streaming, received); });
    auto transmitter = std::async(std::launch::async, [&] { transmit(*tx, streaming, sent); });

    const auto calls = propertyCalls();
    std::vector<std::future<void>> controllers;
    std::vector<uint64_t> callCounts(controlThreads, 0);
    std::vector<std::string> failures(controlThreads);
    for (size_t t = 0; t < controlThreads; ++t) {
        controllers.push_back(std::async(std::launch::async, [&, t] {
            // Each property belongs to one thread: UHD's property objects
            // keep their value unguarded, so two threads on the same property
            // race inside UHD, before the module is reached.
            std::vector<size_t> kinds;
            for (size_t kind = t; kind < calls.size(); kind += controlThreads)
                kinds.push_back(kind);
            for (unsigned round = 0; controlling; ++round) {
                const size_t kind = kinds[round % kinds.size()];
                const size_t channel = (round / kinds.size()) % channelCount();
                try {
                    calls[kind](channel, round);
                } catch (const std::exception& e) {
                    failures[t] = "call " + std::to_string(kind) + " on channel "
                        + std::to_string(channel) + ": " + e.what();
                    return;
                }
                ++callCounts[t];
            }
        }));
    }

    std::this_thread::sleep_for(streamingTime);
    controlling = false;
    const auto deadline = std::chrono::steady_clock::now() + callsMustEndWithin;
    for (size_t t = 0; t < controlThreads; ++t) {
        if (controllers[t].wait_until(deadline) != std::future_status::ready) {
            std::fprintf(stderr, "control thread %zu never returned: deadlock\n", t);
            std::abort();
        }
        EXPECT_EQ(failures[t], "") << "thread " << t;
        EXPECT_GT(callCounts[t], 0u) << "thread " << t;
    }
    streaming = false;
    for (auto* worker : {&receiver, &transmitter}) {
        if (worker->wait_until(deadline) != std::future_status::ready) {
            std::fprintf(stderr, "a streaming thread never returned: deadlock\n");
            std::abort();
        }
    }

    const auto counters = board().sampleLink().counters(0);
    EXPECT_EQ(received.unreportedGaps, 0u) << "of " << received.gaps << " gaps";
    EXPECT_EQ(received.otherErrors, 0u);
    // Every loss the board counted reached the receiver as an overflow.
    if (counters.receivePacketsLost > 0) {
        EXPECT_GT(received.overflows, 0u) << counters.receivePacketsLost << " packets lost";
    }
    // The streams kept moving (a sanitizer slows the host down, and what it
    // then misses the checks above account for).
    EXPECT_GT(received.samples, uint64_t(sampleRate / 2));
    EXPECT_GT(sent, uint64_t(sampleRate / 2));
    uint64_t totalCalls = 0;
    for (const auto count : callCounts)
        totalCalls += count;
    std::printf("%llu property calls; %llu samples received, %llu sent; %llu gaps, %llu overflows; "
                "board lost %llu packets\n",
        (unsigned long long)totalCalls, (unsigned long long)received.samples,
        (unsigned long long)sent, (unsigned long long)received.gaps,
        (unsigned long long)received.overflows, (unsigned long long)counters.receivePacketsLost);
}

INSTANTIATE_TEST_SUITE_P(Boards, ConcurrentUse, testing::Values(BoardKind::oneChip), boardKindName);

} // namespace
