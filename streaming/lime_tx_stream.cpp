#include "streaming/lime_tx_stream.hpp"

#include "streaming/device_time.hpp"
#include "streaming/timeouts.hpp"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

namespace {

constexpr auto pollStep = std::chrono::milliseconds(1);
// A chip's side B waiting to follow side A: the library's thread is waiting
// on B meanwhile, with nothing going to the board.
constexpr auto pairingPoll = std::chrono::microseconds(200);
// Packets of each channel written in one turn of a multi-channel send.
constexpr size_t packetsPerTurn = 4;

} // namespace

LimeTxStream::LimeTxStream(
    std::shared_ptr<lime_compat::Connection> connection, const uhd::stream_args_t& args)
    : streams(std::move(connection), args, true, "LimeTxStream"),
      writeOrder(streams.channels().size()),
      scratch(streams.convertFc32() || streams.convertFc64() ? streams.streamSize() : 0),
      ahead(streams.numChannels()),
      commonStart(streams.channels()),
      feedsChipsAlongside(std::any_of(streams.channels().begin(), streams.channels().end(),
          [this](size_t channel) { return channel / 2 != streams.channels().front() / 2; }))
{
    std::iota(writeOrder.begin(), writeOrder.end(), size_t(0));
    std::sort(writeOrder.begin(), writeOrder.end(),
        [this](size_t a, size_t b) { return streams.channels()[a] < streams.channels()[b]; });
}

size_t LimeTxStream::get_num_channels() const
{
    return streams.numChannels();
}

size_t LimeTxStream::get_max_num_samps() const
{
    return streams.streamSize();
}

size_t LimeTxStream::send(const buffs_type& buffs, const size_t nsamps_per_buff,
    const uhd::tx_metadata_t& metadata, const double timeout)
{
    // The data path reports through its result; nothing escapes it.
    try {
        return transmit(buffs, nsamps_per_buff, metadata, timeout);
    } catch (...) {
        return 0;
    }
}

size_t LimeTxStream::transmit(const buffs_type& buffs, size_t samples,
    const uhd::tx_metadata_t& metadata, double timeout)
{
    lime_compat::Connection& board = streams.connection();
    // An empty send does nothing, except that an empty end-of-burst on a
    // running stream still ends the burst in the library, so that its
    // acknowledgement follows as on a B210.
    if (streams.released() || (samples == 0 && !(metadata.end_of_burst && streams.active())))
        return 0;
    streams.start();

    lime_compat::StreamMetadata libraryMetadata;
    if (metadata.has_time_spec) {
        libraryMetadata.hasTimestamp = true;
        libraryMetadata.timestamp = vozodud::timeToTicks(board, metadata.time_spec);
    }
    libraryMetadata.endOfBurst = metadata.end_of_burst;
    const long milliseconds = vozodud::timeoutMilliseconds(timeout);

    if (samples == 0) {
        // UHD's own programs end a burst with send("", 0, md): one buffer,
        // whatever the channel count, so an empty write reads no buffer.
        for (const size_t i : writeOrder)
            writeChannel(i, nullptr, 0, milliseconds, libraryMetadata);
        ahead.clear();
        endBurst();
        return 0;
    }
    startTogether(libraryMetadata);
    const std::optional<uint64_t> firstTick =
        libraryMetadata.hasTimestamp ? std::optional<uint64_t>(libraryMetadata.timestamp) : std::nullopt;
    ahead.begin(firstTick);
    // A channel that had every sample before this call has only its burst
    // to close (the library ignores the close of one already closed).
    for (const size_t i : writeOrder)
        if (libraryMetadata.endOfBurst && ahead.position(i) >= samples)
            writeChannel(i, nullptr, 0, milliseconds, libraryMetadata);
    writeInTurns(buffs, samples, libraryMetadata, timeout);
    const size_t taken = ahead.end(samples, firstTick, libraryMetadata.endOfBurst);
    commonStart.took(taken);
    if (libraryMetadata.endOfBurst && taken == samples)
        endBurst();
    return taken;
}

void LimeTxStream::startTogether(lime_compat::StreamMetadata& libraryMetadata)
{
    const auto alignTo = [&libraryMetadata](uint64_t tick) {
        libraryMetadata.hasTimestamp = true;
        libraryMetadata.alignsOnly = true;
        libraryMetadata.timestamp = tick;
    };
    if (burstOpen) {
        if (const std::optional<uint64_t> next = commonStart.nextSample())
            alignTo(*next);
        return;
    }
    burstOpen = true;
    if (libraryMetadata.hasTimestamp) {
        commonStart.begin(libraryMetadata.timestamp, false);
        return;
    }
    lime_compat::Connection& board = streams.connection();
    const std::optional<uint64_t> start =
        commonStart.startFor(board.GetHardwareTimestamp(), board.GetHardwareTimestampRate());
    if (start)
        alignTo(*start);
    commonStart.begin(start, start.has_value());
}

void LimeTxStream::endBurst()
{
    if (burstOpen)
        commonStart.end();
    burstOpen = false;
}

void LimeTxStream::writeInTurns(const buffs_type& buffs, size_t samples,
    const lime_compat::StreamMetadata& libraryMetadata, double timeout)
{
    // The library's transmit thread takes one packet of every channel of its
    // chip in turn and waits for a channel that has none: channels written
    // one after the other, each whole, would starve it (and, with the host's
    // queue bounded, never finish). A chip's channels go in turns of a few
    // packets.
    const size_t turn = streams.ids().size() == 1 ? samples : packetsPerTurn * streams.streamSize();
    // A streamer taken over by another thread since the send began has no
    // stream size left: nothing more can be written, and no turn would move.
    if (turn == 0)
        return;
    lime_compat::Connection& board = streams.connection();
    // Each chip has its own thread: while one waits (for room, or for its
    // side B to follow side A), the others are fed, or their threads would
    // find their queues empty, and their next packets would have to wait in
    // turn. So with several chips no write waits until the call's deadline;
    // past it, writes go on as a single chip's do while there is room (a
    // timeout bounds the waiting, not what is taken: the samples of a timed
    // send that the call leaves go untimed in the next).
    const auto deadline = std::chrono::steady_clock::now() + vozodud::timeoutMicroseconds(timeout);
    while (ahead.least() < samples) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const bool alongside = feedsChipsAlongside && left.count() > 0;
        const long partMilliseconds = alongside ? 0 : std::max<long>(0, static_cast<long>(left.count()));
        bool shortWrite = false, moved = false, held = false;
        for (const size_t i : writeOrder) {
            size_t& position = ahead.position(i);
            const size_t turnEnd = std::min(samples, leastOnChipOf(i) + turn);
            if (position >= turnEnd)
                continue;
            if (alongside && board.TransmitAwaitsPairing(streams.ids()[i])) {
                held = true;
                continue;
            }
            lime_compat::StreamMetadata part = libraryMetadata;
            part.timestamp += libraryMetadata.hasTimestamp ? position : 0;
            part.endOfBurst = libraryMetadata.endOfBurst && turnEnd == samples;
            const char* buffer = static_cast<const char*>(buffs[i]) + position * streams.cpuSampleBytes();
            const int written = writeChannel(i, buffer, turnEnd - position, partMilliseconds, part);
            const size_t took = written > 0 ? static_cast<size_t>(written) : 0;
            shortWrite |= took < turnEnd - position;
            moved |= took > 0;
            position += took;
        }
        if (shortWrite && !alongside)
            return;
        if (!moved)
            std::this_thread::sleep_for(held ? pairingPoll : pollStep);
    }
}

size_t LimeTxStream::leastOnChipOf(size_t index)
{
    const std::vector<size_t>& channels = streams.channels();
    size_t least = ahead.position(index);
    for (size_t i = 0; i < channels.size(); ++i)
        if (channels[i] / 2 == channels[index] / 2)
            least = std::min(least, ahead.position(i));
    return least;
}

int LimeTxStream::writeChannel(size_t index, const void* buffer, size_t samples,
    long milliseconds, const lime_compat::StreamMetadata& libraryMetadata)
{
    lime_compat::Connection& board = streams.connection();
    const size_t id = streams.ids()[index];
    if ((!streams.convertFc32() && !streams.convertFc64()) || samples == 0)
        return board.WriteStream(id, buffer, samples, milliseconds, libraryMetadata);

    int16_t* link = scratch.values(samples);
    if (!link)
        return -1;
    if (streams.convertFc32())
        vozodud::fc32ToLink(static_cast<const float*>(buffer), link, samples, vozodud::link12FullScale);
    else
        vozodud::fc64ToLink(static_cast<const double*>(buffer), link, samples, vozodud::link12FullScale);
    return board.WriteStream(id, link, samples, milliseconds, libraryMetadata);
}

bool LimeTxStream::recv_async_msg(uhd::async_metadata_t& metadata, double timeout)
{
    try {
        return pollEvent(metadata, timeout);
    } catch (...) {
        return false;
    }
}

bool LimeTxStream::pollEvent(uhd::async_metadata_t& metadata, double timeout)
{
    using Clock = std::chrono::steady_clock;
    lime_compat::Connection& board = streams.connection();
    const Clock::time_point deadline = Clock::now() + vozodud::timeoutMicroseconds(timeout);
    const long milliseconds = vozodud::timeoutMilliseconds(timeout);
    const std::vector<size_t>& ids = streams.ids();

    for (;;) {
        // Each stream's status is read into its own record and the first
        // stream with an event reports it: a status read hands over what it
        // reports, so a record shared by all streams would lose the events
        // of all but the last. The pass starts after the stream that
        // reported last, so a busy stream does not hide the others.
        for (size_t step = 0; step < ids.size(); ++step) {
            const size_t position = (nextPosition + step) % ids.size();
            lime_compat::StreamMetadata status;
            if (board.ReadStreamStatus(ids[position], milliseconds, status) != 0)
                return false;
            if (status.endOfBurst || status.lateTimestamp || status.packetDropped) {
                nextPosition = (position + 1) % ids.size();
                report(status, position, metadata);
                return true;
            }
        }
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(pollStep);
    }
}

void LimeTxStream::report(const lime_compat::StreamMetadata& status, size_t position,
    uhd::async_metadata_t& metadata)
{
    metadata.channel = position;
    if (status.hasTimestamp) {
        metadata.has_time_spec = true;
        metadata.time_spec = vozodud::ticksToTime(streams.connection(), status.timestamp);
    }
    // One event per report: underflow before time error before the burst's end.
    if (status.packetDropped)
        metadata.event_code = uhd::async_metadata_t::EVENT_CODE_UNDERFLOW;
    else if (status.lateTimestamp)
        metadata.event_code = uhd::async_metadata_t::EVENT_CODE_TIME_ERROR;
    else
        metadata.event_code = uhd::async_metadata_t::EVENT_CODE_BURST_ACK;
}
