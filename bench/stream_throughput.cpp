// Throughput of the module's streamers against the compat layer's own stream
// calls on the unpaced virtual board (samples as fast as the host takes
// them). Each figure is a ratio to the layer alone, measured in the same run
// and alternated with it, so a busy machine slows both alike.

#include "limesuite_compat/connection.hpp"
#include "streaming/lime_rx_stream.hpp"
#include "streaming/lime_tx_stream.hpp"
#include "virtual_board/board.hpp"
#include "virtual_board/virtual_board.hpp"

#include <uhd/stream.hpp>
#include <uhd/types/metadata.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using lime_compat::Connection;

constexpr double sampleRate = 10e6;
constexpr size_t samplesPerRun = 3000000; // per channel
constexpr int rounds = 5;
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

size_t libraryItemBytes(const std::string& format)
{
    return format == "sc16" ? 4 : 8;
}

// Samples per second per channel while `step` moves samplesPerRun on every
// channel, at most `chunk` a call; 0 when a call moves nothing.
double measure(const std::function<size_t(size_t)>& step, size_t chunk)
{
    size_t moved = 0;
    const auto start = Clock::now();
    while (moved < samplesPerRun) {
        const size_t got = step(std::min(chunk, samplesPerRun - moved));
        if (got == 0)
            return 0.0;
        moved += got;
    }
    return double(moved) / std::chrono::duration<double>(Clock::now() - start).count();
}

// The compat layer alone, on streams of its own, channel after channel.
double layerRate(Connection& connection, const Case& c)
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
            return 0.0;
        ids.push_back(id);
    }
    for (const size_t id : ids)
        connection.ControlStream(id, true);
    const size_t chunk = connection.GetStreamSize(ids.front());
    ChannelBuffers buffers(c.channels, chunk, libraryItemBytes(c.format));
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
    return rate;
}

// The same through the module's streamer, as UHD applications call it.
double streamerRate(const std::shared_ptr<Connection>& connection, const Case& c)
{
    uhd::stream_args_t args(c.format);
    for (size_t channel = 0; channel < c.channels; ++channel)
        args.channels.push_back(channel);
    if (c.transmit) {
        LimeTxStream streamer(connection, args);
        const size_t chunk = streamer.get_max_num_samps();
        ChannelBuffers buffers(c.channels, chunk, cpuItemBytes(c.format));
        const std::vector<const void*> constant(buffers.pointers.begin(), buffers.pointers.end());
        uhd::tx_metadata_t metadata;
        return measure(
            [&](size_t samples) { return streamer.send(constant, samples, metadata, 1.0); },
            chunk);
    }
    LimeRxStream streamer(connection, args);
    streamer.issue_stream_cmd(uhd::stream_cmd_t(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS));
    const size_t chunk = streamer.get_max_num_samps();
    ChannelBuffers buffers(c.channels, chunk, cpuItemBytes(c.format));
    uhd::rx_metadata_t metadata;
    return measure(
        [&](size_t samples) { return streamer.recv(buffers.pointers, samples, metadata, 1.0); },
        chunk);
}

} // namespace

int main()
{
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
        // Best of several alternated rounds: the least disturbed run of each.
        double layer = 0.0, streamer = 0.0;
        for (int round = 0; round < rounds; ++round) {
            layer = std::max(layer, layerRate(*connection, c));
            streamer = std::max(streamer, streamerRate(connection, c));
        }
        const double ratio = layer > 0.0 ? streamer / layer : 0.0;
        allMet = allMet && ratio >= c.target;
        std::printf("%-9s %-6s %-3zu %14.2f %14.2f %7.3f %7.2f%s\n",
            c.transmit ? "transmit" : "receive", c.format, c.channels, layer / 1e6,
            streamer / 1e6, ratio, c.target, ratio >= c.target ? "" : "  BELOW TARGET");
    }
    return allMet ? 0 : 2;
}
