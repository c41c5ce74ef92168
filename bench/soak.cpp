// Soak: receive and transmit in loopback on both channels of the one-chip
// virtual board at 20 MS/s, paced like hardware, for a given time (default
// ten minutes). Prints the samples lost (gaps in the received timestamps,
// and the board's own count), the overflows and underflows the module
// reported, and the resident memory at start and end. Zero lost and flat
// memory is the bar. It also prints how long the host kept the process
// from running, which no board can buffer without limit.
//
// Usage: soak [seconds]

#include "virtual_board/board.hpp"
#include "virtual_board/sample_link.hpp"
#include "virtual_board/virtual_board.hpp"

#include <uhd/stream.hpp>
#include <uhd/types/metadata.hpp>
#include <uhd/usrp/multi_usrp.hpp>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using Sample = std::complex<float>;
constexpr double sampleRate = 20e6;
constexpr size_t channelCount = 2;

// Resident set size of this process, in MiB.
double residentMiB()
{
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

struct ReceiveTally
{
    uint64_t samples = 0;
    uint64_t samplesLost = 0; // by the timestamps: each gap's width
    uint64_t gaps = 0;
    uint64_t unreportedGaps = 0; // gaps no overflow told of just before
    uint64_t overflows = 0;
    uint64_t otherErrors = 0;
    std::vector<double> gapTimes; // seconds into the run, the first few
};

// `rate` is the one the chip runs at, which may differ from the one asked
// for in its last digits: timestamps count its ticks.
void receive(uhd::rx_streamer& stream, double rate, const std::atomic<bool>& running,
    std::chrono::steady_clock::time_point start, ReceiveTally& tally)
{
    const size_t length = stream.get_max_num_samps();
    std::vector<std::vector<Sample>> buffers(channelCount, std::vector<Sample>(length));
    std::vector<void*> pointers{buffers[0].data(), buffers[1].data()};
    uhd::rx_metadata_t metadata;
    bool haveNext = false;
    long long nextTick = 0;
    // An overflow comes in a call of its own; the gap shows in the next.
    bool overflowReported = false;
    while (running) {
        const size_t got = stream.recv(pointers, length, metadata, 1.0);
        if (metadata.error_code == uhd::rx_metadata_t::ERROR_CODE_OVERFLOW) {
            ++tally.overflows;
            overflowReported = true;
        } else if (metadata.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE)
            ++tally.otherErrors;
        if (got == 0 || !metadata.has_time_spec)
            continue;
        const long long tick = metadata.time_spec.to_ticks(rate);
        if (haveNext && tick > nextTick) {
            tally.samplesLost += uint64_t(tick - nextTick);
            ++tally.gaps;
            if (tally.gapTimes.size() < 10)
                tally.gapTimes.push_back(std::chrono::duration<double>(
                    std::chrono::steady_clock::now() - start).count());
            if (!overflowReported)
                ++tally.unreportedGaps;
        }
        overflowReported = false;
        nextTick = tick + (long long)got;
        haveNext = true;
        tally.samples += got;
    }
}

struct TransmitTally
{
    uint64_t samples = 0;
    uint64_t underflows = 0; // underflow and sequence-error events
    uint64_t otherEvents = 0;
};

void transmit(uhd::tx_streamer& stream, const std::atomic<bool>& running, TransmitTally& tally)
{
    const size_t length = stream.get_max_num_samps();
    std::vector<Sample> tone(length);
    for (size_t i = 0; i < length; ++i)
        tone[i] = std::polar(0.5f, float(2 * M_PI * i / 64.0));
    std::vector<const void*> pointers(channelCount, tone.data());
    uhd::tx_metadata_t metadata;
    metadata.start_of_burst = true;
    while (running) {
        tally.samples += stream.send(pointers, length, metadata, 1.0);
        metadata.start_of_burst = false;
    }
    metadata.end_of_burst = true;
    stream.send(pointers, 0, metadata, 1.0);
}

void watchEvents(uhd::tx_streamer& stream, const std::atomic<bool>& running, TransmitTally& tally)
{
    uhd::async_metadata_t event;
    while (running) {
        if (!stream.recv_async_msg(event, 0.1))
            continue;
        using Code = uhd::async_metadata_t;
        if (event.event_code == Code::EVENT_CODE_UNDERFLOW
            || event.event_code == Code::EVENT_CODE_UNDERFLOW_IN_PACKET
            || event.event_code == Code::EVENT_CODE_SEQ_ERROR
            || event.event_code == Code::EVENT_CODE_SEQ_ERROR_IN_BURST)
            ++tally.underflows;
        else if (event.event_code != Code::EVENT_CODE_BURST_ACK)
            ++tally.otherEvents;
    }
}

// How late this process's threads get the processor back: a thread that
// sleeps 1 ms at a time records every wake-up more than `stallAfter` late.
// A host that stops the whole process for longer than the board's buffers
// last loses samples on any board; these times tell such losses apart.
struct StallTally
{
    double longestMs = 0;
    uint64_t stalls = 0;
    std::vector<double> stallTimes; // seconds into the run, the first few
};

void watchScheduling(const std::atomic<bool>& running, std::chrono::steady_clock::time_point start,
    StallTally& tally)
{
    using Clock = std::chrono::steady_clock;
    constexpr auto step = std::chrono::milliseconds(1);
    constexpr double stallAfterMs = 5.0;
    while (running) {
        const auto before = Clock::now();
        std::this_thread::sleep_for(step);
        const auto after = Clock::now();
        const double lateMs = std::chrono::duration<double, std::milli>(after - before - step).count();
        tally.longestMs = std::max(tally.longestMs, lateMs);
        if (lateMs > stallAfterMs) {
            ++tally.stalls;
            if (tally.stallTimes.size() < 10)
                tally.stallTimes.push_back(std::chrono::duration<double>(before - start).count());
        }
    }
}

void printTimes(const char* what, const std::vector<double>& times, uint64_t total)
{
    if (times.empty())
        return;
    std::printf("%s at", what);
    for (const double t : times)
        std::printf(" %.1f s", t);
    std::printf("%s\n", total > times.size() ? " ..." : "");
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 600.0;
    if (!(seconds > 0)) {
        std::fprintf(stderr, "usage: %s [seconds]\n", argv[0]);
        return 2;
    }
    auto& board = virtual_board::oneChipBoard();
    board.powerOn();
    virtual_board::Scenario scenario;
    scenario.loopback = true;
    scenario.paced = true;
    board.setScenario(scenario);

    auto usrp = uhd::usrp::multi_usrp::make(
        "module=" + std::string(virtual_board::moduleName) + ",serial=" + board.serial());
    for (size_t channel = 0; channel < channelCount; ++channel) {
        usrp->set_rx_rate(sampleRate, channel);
        usrp->set_tx_rate(sampleRate, channel);
    }
    uhd::stream_args_t streamArgs("fc32", "sc16");
    streamArgs.channels = {0, 1};
    auto rx = usrp->get_rx_stream(streamArgs);
    auto tx = usrp->get_tx_stream(streamArgs);
    rx->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS);

    const double startMiB = residentMiB();
    board.sampleLink().resetCounters();
    std::atomic<bool> running{true};
    ReceiveTally received;
    TransmitTally sent;
    const double actualRate = usrp->get_rx_rate(0);
    const auto start = std::chrono::steady_clock::now();
    std::thread receiver([&] { receive(*rx, actualRate, running, start, received); });
    std::thread transmitter([&] { transmit(*tx, running, sent); });
    std::thread events([&] { watchEvents(*tx, running, sent); });
    StallTally stalls;
    std::thread scheduling([&] { watchScheduling(running, start, stalls); });
    // Memory once the streams' buffers are all in use, to tell growth from warm-up.
    const double warmUp = std::min(60.0, seconds / 10);
    std::this_thread::sleep_for(std::chrono::duration<double>(warmUp));
    const double warmMiB = residentMiB();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds - warmUp));
    running = false;
    receiver.join();
    transmitter.join();
    events.join();
    scheduling.join();
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rx->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_STOP_CONTINUOUS);
    const double endMiB = residentMiB();

    const auto counters = board.sampleLink().counters(0);
    const uint64_t boardLost = counters.receivePacketsLost;
    const uint64_t boardOverflows = counters.receiveOverflows;
    const uint64_t late = counters.transmitPacketsLate;

    std::printf("soak: %.1f s at %.0f MS/s, %zu channels, loopback, paced\n", elapsed,
        sampleRate / 1e6, channelCount);
    std::printf("received %llu samples per channel (%.2f MS/s), sent %llu\n",
        (unsigned long long)received.samples, received.samples / elapsed / 1e6,
        (unsigned long long)sent.samples);
    std::printf("samples lost: %llu in %llu timestamp gaps, %llu of them not reported as overflow\n",
        (unsigned long long)received.samplesLost, (unsigned long long)received.gaps,
        (unsigned long long)received.unreportedGaps);
    printTimes("gaps seen", received.gapTimes, received.gaps);
    std::printf("board: receive packets lost %llu (overflows %llu), transmit packets late %llu\n",
        (unsigned long long)boardLost, (unsigned long long)boardOverflows, (unsigned long long)late);
    std::printf("overflows reported: %llu, other receive errors: %llu\n",
        (unsigned long long)received.overflows, (unsigned long long)received.otherErrors);
    std::printf("underflows reported: %llu, other transmit events: %llu\n",
        (unsigned long long)sent.underflows, (unsigned long long)sent.otherEvents);
    std::printf("host stalls over 5 ms: %llu, longest %.1f ms\n", (unsigned long long)stalls.stalls,
        stalls.longestMs);
    printTimes("stalls seen", stalls.stallTimes, stalls.stalls);
    std::printf("resident memory: %.1f MiB at start, %.1f MiB after %.0f s, %.1f MiB at end\n",
        startMiB, warmMiB, warmUp, endMiB);
    return 0;
}
