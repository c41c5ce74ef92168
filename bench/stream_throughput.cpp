// Throughput of the module's streamers against the compat layer's own stream
// calls on the unpaced virtual board (samples as fast as the host takes
// them). Each figure is a ratio to the layer alone, measured in the same run
// and alternated with it, so a busy machine slows both alike.

#include "limesuite_compat/connection.hpp"
#include "streaming/lime_rx_stream.hpp"
#include "streaming/lime_tx_stream.hpp"
#include "virtual_board/board.hpp"
#include "virtual_board/sample_link.hpp"
#include "virtual_board/virtual_board.hpp"

#include <uhd/stream.hpp>
#include <uhd/types/metadata.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <functional>
#include <limits>
#include <malloc.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using lime_compat::Connection;

constexpr double sampleRate = 10e6;
// Less than the library's FIFO of 4 Mi samples per stream.
constexpr size_t samplesPerSegment = 3000000; // per channel
// A few milliseconds per segment is short enough for one interrupt or a busy
// sibling hardware thread to sway it: each run times several.
constexpr int segmentsPerRun = 4;
// Enough for the unpaced board to fill a receive FIFO, two channels sharing
// it, or to empty a transmit FIFO.
constexpr auto settleTime = std::chrono::milliseconds(150);
constexpr int pairs = 11;
// The most samples one library transfer carries (one channel of a chip).
constexpr size_t largestChunk = 1360;
constexpr long timeoutMs = 1000;

struct Case
{
    const char* format;
    size_t channels;
    bool transmit;
    double target;
};

// One buffer per channel, `samples` items of `itemBytes` each.
struct ChannelBuffers
{
    ChannelBuffers(size_t channels, size_t samples, size_t itemBytes)
        : storage(channels, std::vector<char>(samples * itemBytes))
    {
        for (auto& buffer : storage)
            pointers.push_back(buffer.data());
    }
    std::vector<std::vector<char>> storage;
    std::vector<void*> pointers;
};

size_t cpuItemBytes(const std::string& format)
{
    return format == "fc64" ? 16 : format == "fc32" ? 8 : 4;
}

// What the module asks the library to stream for a CPU format.
lime_compat::StreamConfig::StreamDataFormat libraryFormat(const std::string& format)
{
    return format == "sc16" ? lime_compat::StreamConfig::FMT_INT16
                            : lime_compat::StreamConfig::FMT_FLOAT32;
}


double threadSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

// Samples per second per channel while `step` moves segmentsPerRun times
// samplesPerSegment on every channel, at most `chunk` a call; 0 when a call
// moves nothing.
//
// What is timed is the calling thread's processor time, the work recv or send
// and the layer beneath do for the caller: waits for the board's threads do
// not count, so neither does how busy the shared machine is. The library's
// stream FIFO holds more than one run, so a receiver drains a FIFO the board
// has filled first, and a transmitter fills one the board has not yet
// emptied; between segments the board refills or empties it. One call and
// a pause before the clock starts keep stream start-up (threads starting,
// the board filling) out of the figure. While the clock
// runs the link is stalled: the library's own stream threads then wait on the
// board, not on the FIFO, so the caller's calls never wake them and the
// figure does not swing with whether they happened to be asleep.
double measure(const std::function<size_t(size_t)>& step, size_t chunk)
{
    if (step(chunk) == 0)
        return 0.0;
    virtual_board::SampleLink& link = virtual_board::oneChipBoard().sampleLink();
    size_t moved = 0;
    double seconds = 0.0;
    for (int segment = 0; segment < segmentsPerRun; ++segment) {
        std::this_thread::sleep_for(settleTime);
        link.setStalled(true);
        size_t segmentMoved = 0;
        const double start = threadSeconds();
        while (segmentMoved < samplesPerSegment) {
            const size_t got = step(std::min(chunk, samplesPerSegment - segmentMoved));
            if (got == 0)
                break;
            segmentMoved += got;
        }
        seconds += threadSeconds() - start;
        link.setStalled(false);
        if (segmentMoved < samplesPerSegment)
            return 0.0;
        moved += segmentMoved;
    }
    return double(moved) / seconds;
}

struct Run
{
    double rate; // samples per second per channel
    size_t chunk; // samples per call and channel
};

// The compat layer alone, on streams of its own, channel after channel, each
// call asking for what one library transfer carries once the streams run.
Run layerRun(Connection& connection, const Case& c, ChannelBuffers& buffers)
{
    std::vector<size_t> ids;
    for (size_t channel = 0; channel < c.channels; ++channel) {
        lime_compat::StreamConfig config;
        config.isTx = c.transmit;
        config.channelID = uint8_t(channel);
        config.performanceLatency = 0.5f;
        config.format = libraryFormat(c.format);
        size_t id = ~size_t(0);
        if (connection.SetupStream(id, config) != 0)
            return {0.0, 0};
        ids.push_back(id);
    }
    for (const size_t id : ids)
        connection.ControlStream(id, true);
    const size_t chunk = connection.GetStreamSize(ids.front());
    const double rate = measure(
        [&](size_t samples) {
            int got = 0;
            for (size_t i = 0; i < ids.size(); ++i) {
                lime_compat::StreamMetadata metadata;
                got = c.transmit ? connection.WriteStream(ids[i], buffers.pointers[i], samples,
                                       timeoutMs, metadata)
                                 : connection.ReadStream(ids[i], buffers.pointers[i], samples,
                                       timeoutMs, metadata);
            }
            return got > 0 ? size_t(got) : 0;
        },
        chunk);
    for (const size_t id : ids) {
        connection.ControlStream(id, false);
        connection.CloseStream(id);
    }
    return {rate, chunk};
}

// The same through the module's streamer, as UHD applications call it, with
// the calls of the same size.
double streamerRate(const std::shared_ptr<Connection>& connection, const Case& c, size_t chunk,
    ChannelBuffers& buffers)
{
    uhd::stream_args_t args(c.format);
    for (size_t channel = 0; channel < c.channels; ++channel)
        args.channels.push_back(channel);
    if (c.transmit) {
        LimeTxStream streamer(connection, args);
        const std::vector<const void*> constant(buffers.pointers.begin(), buffers.pointers.end());
        uhd::tx_metadata_t metadata;
        return measure(
            [&](size_t samples) { return streamer.send(constant, samples, metadata, 1.0); },
            chunk);
    }
    LimeRxStream streamer(connection, args);
    streamer.issue_stream_cmd(uhd::stream_cmd_t(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS));
    uhd::rx_metadata_t metadata;
    return measure(
        [&](size_t samples) { return streamer.recv(buffers.pointers, samples, metadata, 1.0); },
        chunk);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

// Usage: stream_throughput [filter]; only the cases whose label
// ("receive sc16 1", "transmit fc64 2", ...) contains the filter run.
int main(int argc, char** argv)
{
    const std::string filter = argc > 1 ? argv[1] : "";
    // Every run sets up streams whose FIFOs (megabytes each) the library
    // allocates afresh. Keeping freed memory in the process lets each run
    // reuse pages already mapped, where the kernel would otherwise fault in
    // and zero new ones inside the timed calls, a cost that has nothing to do
    // with either side and lands on whichever side runs on fresh pages.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    virtual_board::Board& board = virtual_board::oneChipBoard();
    virtual_board::Scenario scenario = board.scenario();
    scenario.paced = false;
    board.setScenario(scenario);

    lime::ConnectionHandle handle;
    handle.module = virtual_board::moduleName;
    handle.serial = board.serial();
    const std::shared_ptr<Connection> connection = Connection::open(handle);
    if (!connection) {
        std::printf("no virtual board answered\n");
        return 1;
    }
    connection->UpdateExternalDataRate(0, sampleRate, sampleRate);

    const Case cases[] = {
        {"fc32", 1, false, 0.97},
        {"sc16", 1, false, 0.97},
        {"fc64", 1, false, 0.85},
        {"fc32", 2, false, 0.97},
        {"sc16", 2, false, 0.97},
        {"fc64", 2, false, 0.85},
        {"fc32", 1, true, 0.97},
        {"sc16", 1, true, 0.97},
        {"fc64", 1, true, 0.85},
        {"fc32", 2, true, 0.97},
        {"sc16", 2, true, 0.97},
        {"fc64", 2, true, 0.85},
    };
    std::printf("%-9s %-6s %-3s %14s %14s %7s %7s\n", "direction", "format", "ch", "layer MS/s",
        "streamer MS/s", "ratio", "target");
    bool allMet = true;
    for (const Case& c : cases) {
        const std::string label = std::string(c.transmit ? "transmit " : "receive ") + c.format
            + " " + std::to_string(c.channels);
        if (label.find(filter) == std::string::npos)
            continue;
        // Both sides move samples through the same memory, so where a
        // buffer happens to lie cannot favour one of them. A first run of the
        // layer warms that memory and the library's and tells the call size.
        ChannelBuffers buffers(c.channels, largestChunk, cpuItemBytes("fc64"));
        const size_t chunk = layerRun(*connection, c, buffers).chunk;
        const auto timeLayer = [&] { return layerRun(*connection, c, buffers).rate; };
        const auto timeStreamer = [&] { return streamerRate(connection, c, chunk, buffers); };
        // Runs come in threes, one side between two runs of the other, so
        // the two sides of a ratio run moments apart. A run's place in its
        // three sways it by a few percent (the memory the library's streams
        // get, the state their threads left), so the sides take turns in
        // the middle and a pair of rounds, one of each order, gives one
        // figure: the geometric mean of its two ratios, in which that sway
        // cancels. The result is the median over the pairs: on a shared
        // machine a run now and then goes twice or half as fast (a sibling
        // hardware thread falls idle or busy), and a median, unlike a best
        // run, does not let such a stray decide it.
        std::vector<double> layerRates, streamerRates, ratios;
        for (int pair = 0; pair < pairs; ++pair) {
            const double l1 = timeLayer(), s1 = timeStreamer(), l2 = timeLayer();
            const double s2 = timeStreamer(), l3 = timeLayer(), s3 = timeStreamer();
            layerRates.insert(layerRates.end(), {l1, l2, l3});
            streamerRates.insert(streamerRates.end(), {s1, s2, s3});
            const double streamerMiddle = l1 + l2 > 0.0 ? s1 / ((l1 + l2) / 2) : 0.0;
            const double layerMiddle = l3 > 0.0 ? (s2 + s3) / 2 / l3 : 0.0;
            ratios.push_back(std::sqrt(streamerMiddle * layerMiddle));
        }
        const double layer = median(layerRates);
        const double streamer = median(streamerRates);
        const double ratio = median(ratios);
        allMet = allMet && ratio >= c.target;
        std::printf("%-9s %-6s %-3zu %14.2f %14.2f %7.3f %7.2f%s\n",
            c.transmit ? "transmit" : "receive", c.format, c.channels, layer / 1e6,
            streamer / 1e6, ratio, c.target, ratio >= c.target ? "" : "  BELOW TARGET");
    }
    return allMet ? 0 : 2;
}
