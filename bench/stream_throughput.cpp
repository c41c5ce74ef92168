// Throughput of the module's streamers against the compat layer's own stream
// calls on the virtual board. Each figure is a ratio to the layer alone:
// samples moved per second of the calling thread's processor time. The two
// sides run side by side on the two chips of one board, so whatever the
// shared machine does to one side it does to the other. Receivers read the
// unpaced board (samples as fast as the host takes them), taking turns
// every few calls. Transmitters each send one long untimed burst on the
// paced board from threads of their own, at once: the layer queues only
// 20 ms on the host, so a send spends most of its time waiting for room,
// which costs the thread nothing, and what is counted is the work of
// taking the samples.

#include "limesuite_compat/connection.hpp"
#include "streaming/lime_rx_stream.hpp"
#include "streaming/lime_tx_stream.hpp"
#include "virtual_board/board.hpp"
#include "virtual_board/sample_link.hpp"
#include "virtual_board/virtual_board.hpp"

#include "bench/machine_load.hpp"

#include <uhd/stream.hpp>
#include <uhd/types/metadata.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <functional>
#include <limits>
#include <malloc.h>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using lime_compat::Connection;

constexpr double receiveRate = 10e6;
// High enough that the work of taking the samples, not the wake-ups of a
// sender waiting for room, is what a transmitter's figure counts.
constexpr double transmitRate = 30.72e6;
// With the priming below, less than the library's FIFO of 4 Mi samples per
// stream.
constexpr size_t samplesPerSegment = 3000000; // per channel
// A transmitter's burst: what it sends before the count starts (stream
// start-up, the host's queue filling, the first pages of fresh FIFOs), then
// what is counted, per channel.
constexpr size_t transmitWarmUpSamples = 3000000;
constexpr size_t transmitCountedSamples = 15000000;
constexpr int segmentsPerRound = 4; // timed, after one that warms up
// Samples per channel each receiver takes, untimed, once the link is
// stalled: more than a receive thread's queued transfers hold.
constexpr size_t primingSamples = 200000;
constexpr auto primingPause = std::chrono::milliseconds(10);
// Calls one side makes before the other takes its turn: long enough that
// reading the clock costs nothing next to them, short enough that both
// sides see the same moments of the machine.
constexpr int callsPerTurn = 32;
// Enough for the unpaced board to fill the receive FIFOs of both chips.
constexpr auto settleTime = std::chrono::milliseconds(200);
// Pairs of rounds, the sides on swapped chips in the second of each.
constexpr int pairs = 7;
constexpr long timeoutMs = 1000;
constexpr size_t channelsPerChip = 2;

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

// What the layer streams for a CPU format: the library's own conversion to
// it, fc64 being the library's 32-bit floats.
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

// One side: a call moving at most `samples` per channel, returning how many.
using Step = std::function<size_t(size_t)>;

struct Tally
{
    size_t moved = 0;
    double seconds = 0.0;
    double rate() const { return seconds > 0.0 ? double(moved) / seconds : 0.0; }
    double nanosecondsPerSample() const { return moved > 0 ? 1e9 * seconds / double(moved) : 0.0; }
};

// Both receivers take `samplesPerSegment` on every channel in each of
// segmentsPerRound segments, `chunk` a call, taking turns. What is timed is
// the calling thread's processor time, the work recv and the layer beneath
// do for the caller: waits for the board's threads do not count. The
// library's FIFOs hold a whole segment, so a receiver drains what the board
// filled before. While the clock runs the link is stalled: the library's own
// stream threads then wait on the board, not on the FIFOs, so the caller's
// calls never wake them. A few untimed calls first let a receive thread
// fill its transfers and then wait on the board. The first segment only
// warms up: the first pass over freshly set-up streams costs either side
// more, by an amount that varies. False when a side stopped moving samples.
bool race(const std::array<Step, 2>& sides, size_t chunk, std::array<Tally, 2>& tallies)
{
    virtual_board::SampleLink& link = virtual_board::twoChipBoard().sampleLink();
    for (int segment = 0; segment <= segmentsPerRound; ++segment) {
        std::this_thread::sleep_for(settleTime);
        link.setStalled(true);
        // Which side goes first changes every segment.
        const size_t first = size_t(segment) % 2;
        bool moving = true;
        for (size_t turn = 0; turn < 2 && moving; ++turn)
            for (size_t primed = 0; primed < primingSamples && moving;) {
                const size_t got = sides[(first + turn) % 2](chunk);
                moving = got > 0;
                primed += got;
            }
        std::this_thread::sleep_for(primingPause);
        std::array<Tally, 2> segmentTallies;
        for (size_t turn = 0; moving && (segmentTallies[0].moved < samplesPerSegment
                                            || segmentTallies[1].moved < samplesPerSegment);
             ++turn) {
            const size_t side = (first + turn) % 2;
            Tally& tally = segmentTallies[side];
            const double start = threadSeconds();
            for (int call = 0; call < callsPerTurn && tally.moved < samplesPerSegment && moving;
                 ++call) {
                const size_t got = sides[side](std::min(chunk, samplesPerSegment - tally.moved));
                moving = got > 0;
                tally.moved += got;
            }
            tally.seconds += threadSeconds() - start;
        }
        link.setStalled(false);
        if (!moving)
            return false;
        if (segment == 0)
            continue;
        for (size_t side = 0; side < 2; ++side) {
            tallies[side].moved += segmentTallies[side].moved;
            tallies[side].seconds += segmentTallies[side].seconds;
        }
    }
    return true;
}

// Each side sends its burst from a thread of its own, both at once, the
// processor time of each counted past its warm-up. False when a side
// stopped moving samples.
bool sendTogether(const std::array<Step, 2>& sides, size_t chunk, std::array<Tally, 2>& tallies)
{
    std::array<bool, 2> moving{true, true};
    const auto send = [&](size_t side) {
        for (size_t sent = 0; sent < transmitWarmUpSamples && moving[side];) {
            const size_t got = sides[side](chunk);
            moving[side] = got > 0;
            sent += got;
        }
        Tally& tally = tallies[side];
        const double start = threadSeconds();
        while (tally.moved < transmitCountedSamples && moving[side]) {
            const size_t got = sides[side](std::min(chunk, transmitCountedSamples - tally.moved));
            moving[side] = got > 0;
            tally.moved += got;
        }
        tally.seconds = threadSeconds() - start;
    };
    std::thread other(send, size_t(1));
    send(0);
    other.join();
    return moving[0] && moving[1];
}

// The first channel of `chip` and those after it, `count` in all.
std::vector<size_t> channelsOf(size_t chip, size_t count)
{
    std::vector<size_t> channels;
    for (size_t i = 0; i < count; ++i)
        channels.push_back(chip * channelsPerChip + i);
    return channels;
}

// The compat layer alone, on streams of its own, channel after channel.
class LayerSide
{
public:
    LayerSide(Connection& connection, const Case& c, const std::vector<size_t>& channels,
        ChannelBuffers& buffers)
        : connection(connection), transmit(c.transmit), buffers(buffers)
    {
        for (const size_t channel : channels) {
            lime_compat::StreamConfig config;
            config.isTx = c.transmit;
            config.channelID = uint8_t(channel);
            config.performanceLatency = 0.5f;
            config.format = libraryFormat(c.format);
            size_t id = ~size_t(0);
            if (connection.SetupStream(id, config) == 0)
                ids.push_back(id);
        }
        for (const size_t id : ids)
            connection.ControlStream(id, true);
    }
    ~LayerSide()
    {
        for (const size_t id : ids) {
            connection.ControlStream(id, false);
            connection.CloseStream(id);
        }
    }
    size_t chunk() const { return ids.empty() ? 0 : connection.GetStreamSize(ids.front()); }
    size_t operator()(size_t samples)
    {
        int got = 0;
        for (size_t i = 0; i < ids.size(); ++i) {
            lime_compat::StreamMetadata metadata;
            got = transmit
                      ? connection.WriteStream(ids[i], buffers.pointers[i], samples, timeoutMs, metadata)
                      : connection.ReadStream(ids[i], buffers.pointers[i], samples, timeoutMs, metadata);
        }
        return got > 0 ? size_t(got) : 0;
    }

private:
    Connection& connection;
    bool transmit;
    ChannelBuffers& buffers;
    std::vector<size_t> ids;
};

// The module's streamer, called as UHD applications call it.
class StreamerSide
{
public:
    StreamerSide(const std::shared_ptr<Connection>& connection, const Case& c,
        const std::vector<size_t>& channels, ChannelBuffers& buffers)
        : receiveBuffers(buffers.pointers),
          transmitBuffers(buffers.pointers.begin(), buffers.pointers.end())
    {
        uhd::stream_args_t args(c.format);
        args.channels = channels;
        if (c.transmit) {
            tx = std::make_unique<LimeTxStream>(connection, args);
            return;
        }
        rx = std::make_unique<LimeRxStream>(connection, args);
        rx->issue_stream_cmd(uhd::stream_cmd_t(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS));
    }
    size_t operator()(size_t samples)
    {
        if (tx)
            return tx->send(transmitBuffers, samples, txMetadata, 1.0);
        const size_t got = rx->recv(receiveBuffers, samples, rxMetadata, 1.0);
        // An overflow comes in a call of its own; the samples after it in the next.
        if (got == 0 && rxMetadata.error_code == uhd::rx_metadata_t::ERROR_CODE_OVERFLOW)
            return rx->recv(receiveBuffers, samples, rxMetadata, 1.0);
        return got;
    }

private:
    std::vector<void*> receiveBuffers;
    std::vector<const void*> transmitBuffers;
    std::unique_ptr<LimeRxStream> rx;
    std::unique_ptr<LimeTxStream> tx;
    uhd::rx_metadata_t rxMetadata;
    uhd::tx_metadata_t txMetadata;
};

// One round: the layer on one chip and the streamer on the other, both set
// up afresh, each with the buffers that go with its chip. Chip 0's side is
// set up and started first: a round and the next, with the chips swapped,
// give each side each place. The layer's tally and the streamer's; nothing
// moved when a side failed.
std::array<Tally, 2> round(const std::shared_ptr<Connection>& connection, const Case& c, size_t layerChip,
    std::array<ChannelBuffers, 2>& buffers)
{
    std::optional<LayerSide> layer;
    std::optional<StreamerSide> streamer;
    for (size_t chip = 0; chip < 2; ++chip) {
        if (chip == layerChip)
            layer.emplace(*connection, c, channelsOf(chip, c.channels), buffers[chip]);
        else
            streamer.emplace(connection, c, channelsOf(chip, c.channels), buffers[chip]);
    }
    const size_t chunk = layer->chunk();
    const std::array<Step, 2> sides{std::ref(*layer), std::ref(*streamer)};
    // One call each before the clock starts keeps stream start-up (threads
    // starting, the board filling) out of the figure.
    for (size_t chip = 0; chip < 2; ++chip)
        if (chunk == 0 || sides[chip == layerChip ? 0 : 1](chunk) == 0)
            return {};
    std::array<Tally, 2> tallies;
    const bool moved = c.transmit ? sendTogether(sides, chunk, tallies) : race(sides, chunk, tallies);
    return moved ? tallies : std::array<Tally, 2>{};
}

double ratio(const std::array<Tally, 2>& tallies)
{
    return tallies[0].rate() > 0.0 ? tallies[1].rate() / tallies[0].rate() : 0.0;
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
    // Every round sets up streams whose FIFOs (megabytes each) the library
    // allocates afresh. Keeping freed memory in the process lets each round
    // reuse pages already mapped, where the kernel would otherwise fault in
    // and zero new ones inside the timed calls.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    virtual_board::Board& board = virtual_board::twoChipBoard();
    const auto pace = [&board](bool paced) {
        virtual_board::Scenario scenario = board.scenario();
        scenario.paced = paced;
        board.setScenario(scenario);
    };

    lime::ConnectionHandle handle;
    handle.module = virtual_board::moduleName;
    handle.serial = board.serial();
    const std::shared_ptr<Connection> connection = Connection::open(handle);
    if (!connection) {
        std::printf("no virtual board answered\n");
        return 1;
    }
    const auto rate = [&connection](double samplesPerSecond) {
        for (size_t chip = 0; chip < 2; ++chip)
            connection->UpdateExternalDataRate(chip * channelsPerChip, samplesPerSecond, samplesPerSecond);
    };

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
    std::printf("stream_throughput: load %s\n", bench::loadAverage().c_str());
    std::printf("%-9s %-6s %-3s %7s %15s %7s %9s %12s\n", "direction", "format", "ch", "ratio",
        "pairs' range", "target", "layer ns", "streamer ns");
    bool allMet = true;
    for (const Case& c : cases) {
        const std::string label = std::string(c.transmit ? "transmit " : "receive ") + c.format
            + " " + std::to_string(c.channels);
        if (label.find(filter) == std::string::npos)
            continue;
        pace(c.transmit);
        rate(c.transmit ? transmitRate : receiveRate);
        // A set of buffers per chip, reused round after round.
        const size_t largestChunk = 1360;
        std::array<ChannelBuffers, 2> buffers{
            ChannelBuffers(c.channels, largestChunk, cpuItemBytes(c.format)),
            ChannelBuffers(c.channels, largestChunk, cpuItemBytes(c.format))};
        // The sides swap chips every round, so neither keeps whatever one
        // chip's streams or buffers happen to have over the other's, nor its
        // place in the order. A pair of rounds, one of each arrangement,
        // gives one figure: the geometric mean of its two ratios, in which
        // what either arrangement favours cancels. The result is the median
        // pair: on a shared machine a round now and then goes astray.
        // Each side's processor time per sample (one channel's), as a
        // median of the rounds, tells what the ratio is a ratio of.
        std::vector<double> figures, layerNs, streamerNs;
        for (int pair = 0; pair < pairs; ++pair) {
            const std::array<Tally, 2> first = round(connection, c, 0, buffers);
            const std::array<Tally, 2> second = round(connection, c, 1, buffers);
            figures.push_back(std::sqrt(ratio(first) * ratio(second)));
            for (const auto* tallies : {&first, &second}) {
                layerNs.push_back((*tallies)[0].nanosecondsPerSample());
                streamerNs.push_back((*tallies)[1].nanosecondsPerSample());
            }
        }
        std::sort(figures.begin(), figures.end());
        const double result = figures[figures.size() / 2];
        allMet = allMet && result >= c.target;
        std::printf("%-9s %-6s %-3zu %7.3f %7.3f-%-7.3f %7.2f %9.2f %12.2f%s\n",
            c.transmit ? "transmit" : "receive", c.format, c.channels, result, figures.front(),
            figures.back(), c.target, median(layerNs), median(streamerNs),
            result >= c.target ? "" : "  BELOW TARGET");
    }
    std::printf("load at the end %s\n", bench::loadAverage().c_str());
    return allMet ? 0 : 2;
}
