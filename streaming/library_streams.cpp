#include "streaming/library_streams.hpp"

#include "device/messages.hpp"

#include <uhd/convert.hpp>
#include <uhd/exception.hpp>

#include <array>
#include <cstdint>
#include <string>

namespace vozodud {
namespace {

using LibraryFormat = lime_compat::StreamConfig::StreamDataFormat;

struct CpuFormat
{
    const char* name;
    LibraryFormat receiveFormat;
    LibraryFormat transmitFormat;
    bool convertFc32;
    bool convertFc64;
    size_t sampleBytes;
};

// Where the streamer converts faster than the library, the stream takes the
// link's own format and the streamer makes what the library would have:
// "sc16" on receive, in place in the caller's buffer, "fc32" and "fc64"
// both ways, through a scratch of link samples. (The library makes receive
// floats one at a time, in place, backwards: at full rate that was the
// costliest step of a receive. For transmit floats it allocates a buffer
// on every write and converts into it one value at a time.)
constexpr LibraryFormat linkFormat = lime_compat::StreamConfig{}.linkFormat;
static_assert(linkFormat == LibraryFormat::FMT_INT12, "the streamers convert 12-bit link samples");
constexpr std::array<CpuFormat, 3> cpuFormats{{
    {"fc32", linkFormat, linkFormat, true, false, 8},
    {"sc16", linkFormat, LibraryFormat::FMT_INT16, false, false, 4},
    {"fc64", linkFormat, linkFormat, false, true, 16},
}};

const CpuFormat* findCpuFormat(const std::string& name)
{
    for (const CpuFormat& format : cpuFormats)
        if (name == format.name)
            return &format;
    return nullptr;
}

std::vector<size_t> listedChannels(const uhd::stream_args_t& args)
{
    return args.channels.empty() ? std::vector<size_t>{0} : args.channels;
}

} // namespace

void LibraryStreams::checkRequest(const lime_compat::Connection& board,
    const uhd::stream_args_t& args, bool transmit, const char* streamerName)
{
    // UHD's own look-up comes first: whatever it does with a format name it
    // does not know happens before the streamer's own format check.
    if (!transmit)
        uhd::convert::get_bytes_per_item(args.cpu_format);
    if (!findCpuFormat(args.cpu_format))
        throw uhd::runtime_error(formatText(
            "Tamrix::%s(format=%s) unsupported format", streamerName, args.cpu_format.c_str()));
    const size_t boardChannels = 2 * board.GetChipCount();
    for (const size_t channel : listedChannels(args))
        if (channel >= boardChannels)
            throw uhd::runtime_error(formatText("Tamrix::%s() failed: channel %zu: the board has "
                                                "channels 0 to %zu",
                streamerName, channel, boardChannels - 1));
}

LibraryStreams::LibraryStreams(std::shared_ptr<lime_compat::Connection> connection,
    const uhd::stream_args_t& args, bool transmit, const char* streamerName)
    : board(std::move(connection)), channelList(listedChannels(args))
{
    checkRequest(*board, args, transmit, streamerName);
    const CpuFormat* format = findCpuFormat(args.cpu_format);
    fc32 = format->convertFc32;
    fc64 = format->convertFc64;
    linkSamples = (transmit ? format->transmitFormat : format->receiveFormat) == linkFormat;
    sampleBytes = format->sampleBytes;

    for (const size_t channel : channelList) {
        lime_compat::StreamConfig config;
        config.isTx = transmit;
        config.channelID = static_cast<uint8_t>(channel); // checkRequest kept it on the board
        config.performanceLatency = 0.5f;
        config.format = transmit ? format->transmitFormat : format->receiveFormat;
        size_t id = ~size_t(0);
        if (board->SetupStream(id, config) != 0) {
            // The streamer will not exist to close what was set up before.
            closeAll();
            throw uhd::runtime_error(formatText("Tamrix::%s() failed: ", streamerName));
        }
        streamIds.push_back(id);
    }
}

LibraryStreams::~LibraryStreams()
{
    stop();
    closeAll();
}

void LibraryStreams::closeAll()
{
    for (const size_t id : streamIds)
        board->CloseStream(id);
    streamIds.clear();
}

void LibraryStreams::release()
{
    // The ids stay as they are: a call under way on another thread reads
    // them, and a closed id only fails.
    releasedAll.store(true, std::memory_order_release);
    for (const size_t id : streamIds)
        board->CloseStream(id);
}

size_t LibraryStreams::streamSize() const
{
    return board->GetStreamSize(streamIds.front());
}

void LibraryStreams::start()
{
    if (running.load(std::memory_order_acquire))
        return;
    for (const size_t id : streamIds)
        board->ControlStream(id, true);
    startCount.fetch_add(1, std::memory_order_acq_rel);
    running.store(true, std::memory_order_release);
}

void LibraryStreams::stop()
{
    if (!running.load(std::memory_order_acquire))
        return;
    for (const size_t id : streamIds)
        board->ControlStream(id, false);
    running.store(false, std::memory_order_release);
}

} // namespace vozodud
