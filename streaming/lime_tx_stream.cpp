#include "streaming/lime_tx_stream.hpp"

#include "streaming/device_time.hpp"
#include "streaming/timeouts.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>
#include <optional>
#include <thread>
#include <vector>

namespace {

constexpr auto pollStep = std::chrono::milliseconds(1);
// Packets of each channel written in one turn of a multi-channel send.
constexpr size_t packetsPerTurn = 4;

// The application's samples made the library's: the streamer converts
// floats itself; "sc16" goes as it is.
vozodud::ChipWriter::Convert toLibrarySamples(const vozodud::LibraryStreams& streams)
{
    if (streams.convertFc32())
        return [](const void* from, int16_t* to, size_t samples) {
            vozodud::fc32ToLink(static_cast<const float*>(from), to, samples, vozodud::link12FullScale);
        };
    if (streams.convertFc64())
        return [](const void* from, int16_t* to, size_t samples) {
            vozodud::fc64ToLink(static_cast<const double*>(from), to, samples, vozodud::link12FullScale);
        };
    return [bytes = streams.cpuSampleBytes()](const void* from, int16_t* to, size_t samples) {
        std::memcpy(to, from, samples * bytes);
    };
}

// Per chip, the positions in the list of its channels, in `order`.
std::vector<std::vector<size_t>> byChip(const std::vector<size_t>& channels, const std::vector<size_t>& order)
{
    std::vector<std::vector<size_t>> chips;
    for (const size_t i : order) {
        if (chips.empty() || channels[chips.back().front()] / 2 != channels[i] / 2)
            chips.emplace_back();
        chips.back().push_back(i);
    }
    return chips;
}

} // namespace

LimeTxStream::LimeTxStream(
    std::shared_ptr<lime_compat::Connection> connection, const uhd::stream_args_t& args)
    : streams(std::move(connection), args, true, "LimeTxStream"),
      writeOrder(streams.channels().size()),
      scratch(streams.convertFc32() || streams.convertFc64() ? streams.streamSize() : 0),
      ahead(streams.numChannels()),
      commonStart(streams.channels()),
      toLibrary(toLibrarySamples(streams))
{
    std::iota(writeOrder.begin(), writeOrder.end(), size_t(0));
    std::sort(writeOrder.begin(), writeOrder.end(),
        [this](size_t a, size_t b) { return streams.channels()[a] < streams.channels()[b]; });
    std::vector<std::vector<size_t>> chips = byChip(streams.channels(), writeOrder);
    if (chips.size() < 2)
        return;
    const size_t capacity = streams.connection().TransmitQueueSamples(streams.ids().front());
    for (const std::vector<size_t>& chip : chips) {
        std::vector<size_t> ids;
        for (const size_t i : chip)
            ids.push_back(streams.ids()[i]);
        chipWriters.push_back(
            std::make_unique<vozodud::ChipWriter>(streams.connection(), ids, packetsPerTurn, toLibrary, capacity));
    }
    chipChannels = std::move(chips);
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
        if (chipWriters.empty()) {
            for (const size_t i : writeOrder)
                writeChannel(i, nullptr, 0, milliseconds, libraryMetadata);
        } else {
            closeOnChips(0, libraryMetadata);
        }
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
    if (chipWriters.empty()) {
        for (const size_t i : writeOrder)
            if (libraryMetadata.endOfBurst && ahead.position(i) >= samples)
                writeChannel(i, nullptr, 0, milliseconds, libraryMetadata);
        writeInTurns(buffs, samples, libraryMetadata, timeout);
    } else {
        if (libraryMetadata.endOfBurst)
            closeOnChips(samples, libraryMetadata);
        queueOnChips(buffs, samples, libraryMetadata, timeout);
    }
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
    const auto deadline = std::chrono::steady_clock::now() + vozodud::timeoutMicroseconds(timeout);
    while (ahead.least() < samples) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const long partMilliseconds = std::max<long>(0, static_cast<long>(left.count()));
        bool shortWrite = false;
        for (const size_t i : writeOrder) {
            size_t& position = ahead.position(i);
            const size_t turnEnd = std::min(samples, ahead.least() + turn);
            if (position >= turnEnd)
                continue;
            const lime_compat::StreamMetadata part = libraryMetadata.part(position, turnEnd == samples);
            const char* buffer = static_cast<const char*>(buffs[i]) + position * streams.cpuSampleBytes();
            const int written = writeChannel(i, buffer, turnEnd - position, partMilliseconds, part);
            const size_t took = written > 0 ? static_cast<size_t>(written) : 0;
            shortWrite |= took < turnEnd - position;
            position += took;
        }
        if (shortWrite)
            return;
    }
}

void LimeTxStream::queueOnChips(const buffs_type& buffs, size_t samples,
    const lime_compat::StreamMetadata& libraryMetadata, double timeout)
{
    // A timeout bounds the waiting for room, not what is taken: past it,
    // the call goes on while the writers take more (the samples of a timed
    // send that the call leaves go untimed in the next).
    const size_t capacity = streams.connection().TransmitQueueSamples(streams.ids().front());
    const auto deadline = std::chrono::steady_clock::now() + vozodud::timeoutMicroseconds(timeout);
    while (ahead.least() < samples) {
        bool moved = false;
        for (size_t chip = 0; chip < chipWriters.size(); ++chip) {
            const std::vector<size_t>& channels = chipChannels[chip];
            const size_t position = ahead.position(channels.front());
            if (position >= samples)
                continue;
            const lime_compat::StreamMetadata part = libraryMetadata.part(position, true);
            chipBuffers.clear();
            for (const size_t i : channels)
                chipBuffers.push_back(static_cast<const char*>(buffs[i]) + position * streams.cpuSampleBytes());
            const size_t took = chipWriters[chip]->queue(chipBuffers, samples - position, part, capacity);
            for (const size_t i : channels)
                ahead.position(i) += took;
            moved |= took > 0;
        }
        if (!moved && std::chrono::steady_clock::now() >= deadline)
            return;
        if (!moved)
            std::this_thread::sleep_for(pollStep);
    }
}

void LimeTxStream::closeOnChips(size_t samples, const lime_compat::StreamMetadata& libraryMetadata)
{
    for (size_t chip = 0; chip < chipWriters.size(); ++chip)
        if (ahead.position(chipChannels[chip].front()) >= samples)
            chipWriters[chip]->queue({}, 0, libraryMetadata, 0);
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
    toLibrary(buffer, link, samples);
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
