#include "streaming/lime_rx_stream.hpp"

#include "streaming/device_time.hpp"
#include "streaming/timeouts.hpp"

#include <uhd/convert.hpp>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

namespace {

// The item-size look-up comes first: whatever UHD does with a format name it
// does not know happens before the streamer's own format check.
const uhd::stream_args_t& lookedUpFormat(const uhd::stream_args_t& args)
{
    uhd::convert::get_bytes_per_item(args.cpu_format);
    return args;
}

// Signed distance from `from` to `to` on the board's wrapping tick counter.
int64_t ticksFrom(uint64_t from, uint64_t to)
{
    return static_cast<int64_t>(to - from);
}

constexpr auto idleStep = std::chrono::milliseconds(10);

} // namespace

LimeRxStream::LimeRxStream(
    std::shared_ptr<lime_compat::Connection> connection, const uhd::stream_args_t& args)
    : streams(std::move(connection), lookedUpFormat(args), false, "LimeRxStream"),
      channelStarts(streams.ids().size()),
      scratch(streams.convertFc64() ? streams.streamSize() : 0)
{
}

size_t LimeRxStream::get_num_channels() const
{
    return streams.numChannels();
}

size_t LimeRxStream::get_max_num_samps() const
{
    return streams.streamSize();
}

void LimeRxStream::issue_stream_cmd(const uhd::stream_cmd_t& command)
{
    schedule.issue(command);
}

void LimeRxStream::issueChannelStreamCmd(size_t channel, const uhd::stream_cmd_t& command)
{
    schedule.issueForChannel(channel, command);
}

size_t LimeRxStream::recv(const buffs_type& buffs, const size_t nsamps_per_buff,
    uhd::rx_metadata_t& metadata, const double timeout, const bool one_packet)
{
    // The data path reports through the metadata; nothing escapes it.
    try {
        return receive(buffs, nsamps_per_buff, metadata, timeout, one_packet);
    } catch (...) {
        metadata.reset();
        metadata.error_code = uhd::rx_metadata_t::ERROR_CODE_BROKEN_CHAIN;
        return 0;
    }
}

size_t LimeRxStream::receive(const buffs_type& buffs, size_t samples,
    uhd::rx_metadata_t& metadata, double timeout, bool onePacket)
{
    lime_compat::Connection& board = streams.connection();
    if (streams.released()) {
        metadata.reset();
        metadata.error_code = uhd::rx_metadata_t::ERROR_CODE_BROKEN_CHAIN;
        return 0;
    }
    // The clock is read only when the call has to wait: most calls do not.
    std::optional<Clock::time_point> deadline;
    const auto waitUntil = [&] {
        if (!deadline)
            deadline = Clock::now() + vozodud::timeoutMicroseconds(timeout);
        return *deadline;
    };
    vozodud::ReceiveBurst* burst = schedule.currentBurst();
    if (!burst || !streams.active())
        burst = waitForBurst(waitUntil());
    if (!burst) {
        held.clear(); // a stop ended what they belonged to
        metadata.error_code = uhd::rx_metadata_t::ERROR_CODE_TIMEOUT;
        return 0;
    }
    if (burst->late) {
        metadata.reset();
        metadata.error_code = uhd::rx_metadata_t::ERROR_CODE_LATE_COMMAND;
        schedule.finishBurst();
        return 0;
    }

    if (onePacket)
        samples = std::min(samples, streams.streamSize());
    if (burst->counted)
        samples = static_cast<size_t>(std::min<uint64_t>(samples, burst->remaining));

    const double tickRate = board.GetHardwareTimestampRate();
    lime_compat::StreamMetadata libraryMetadata;
    if (metadata.has_time_spec) {
        libraryMetadata.hasTimestamp = true;
        libraryMetadata.timestamp = vozodud::timeToTicks(tickRate, metadata.time_spec);
    }
    metadata.reset();
    const long milliseconds = vozodud::timeoutMilliseconds(timeout);
    const bool fromStartTime = burst->timed;
    const uint64_t startTick = fromStartTime ? vozodud::timeToTicks(tickRate, burst->startTime) : 0;

    if (held.pending() > 0) {
        const uint64_t firstTick = held.firstTick();
        const size_t moved = held.handOver(buffs, samples);
        return delivered(moved, firstTick, held.endsBurst(), *burst, tickRate, metadata);
    }

    int received = 0;
    for (size_t i = 0; i < streams.ids().size(); ++i) {
        received = fromStartTime ? readFromTick(i, buffs[i], samples, milliseconds,
                                       libraryMetadata, startTick, waitUntil())
                                 : readChannel(i, buffs[i], samples, milliseconds, libraryMetadata);
        if (received == 0) {
            metadata.error_code = uhd::rx_metadata_t::ERROR_CODE_TIMEOUT;
            return 0;
        }
        if (received < 0) {
            metadata.error_code = uhd::rx_metadata_t::ERROR_CODE_BROKEN_CHAIN;
            return 0;
        }
        channelStarts[i] = libraryMetadata.timestamp;
    }
    if (fromStartTime && streams.ids().size() > 1) {
        received = startTogether(buffs, static_cast<size_t>(received), milliseconds, libraryMetadata,
            waitUntil());
        if (received <= 0) {
            metadata.error_code = received == 0 ? uhd::rx_metadata_t::ERROR_CODE_TIMEOUT
                                                : uhd::rx_metadata_t::ERROR_CODE_BROKEN_CHAIN;
            return 0;
        }
    }
    burst->timed = false;

    const size_t count = static_cast<size_t>(received);
    if (libraryMetadata.packetDropped
        && held.keep(buffs, streams.ids().size(), count, streams.cpuSampleBytes(),
            libraryMetadata.timestamp, libraryMetadata.endOfBurst)) {
        metadata.error_code = uhd::rx_metadata_t::ERROR_CODE_OVERFLOW;
        metadata.has_time_spec = true;
        metadata.time_spec = vozodud::ticksToTime(tickRate, libraryMetadata.timestamp);
        return 0;
    }
    if (libraryMetadata.packetDropped)
        metadata.error_code = uhd::rx_metadata_t::ERROR_CODE_OVERFLOW;
    return delivered(count, libraryMetadata.timestamp, libraryMetadata.endOfBurst, *burst, tickRate,
        metadata);
}

size_t LimeRxStream::delivered(size_t received, uint64_t firstTick, bool endOfBurst,
    vozodud::ReceiveBurst& burst, double tickRate, uhd::rx_metadata_t& metadata)
{
    metadata.has_time_spec = true;
    metadata.time_spec = vozodud::ticksToTime(tickRate, firstTick);
    metadata.end_of_burst = endOfBurst;
    if (burst.counted) {
        burst.remaining -= std::min<uint64_t>(burst.remaining, static_cast<uint64_t>(received));
        if (burst.remaining == 0) {
            if (burst.endsWithBurstEnd)
                metadata.end_of_burst = true;
            schedule.finishBurst();
        }
    }
    return received;
}

vozodud::ReceiveBurst* LimeRxStream::waitForBurst(Clock::time_point deadline)
{
    for (;;) {
        vozodud::ReceiveBurst* burst = schedule.currentBurst();
        if (burst && streams.active())
            return burst;
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return nullptr;
        std::this_thread::sleep_for(std::min<Clock::duration>(idleStep, deadline - now));
    }
}

int LimeRxStream::readChannel(size_t index, void* buffer, size_t samples, long milliseconds,
    lime_compat::StreamMetadata& libraryMetadata)
{
    lime_compat::Connection& board = streams.connection();
    const size_t id = streams.ids()[index];
    if (!streams.convertFc64()) {
        const int received = board.ReadStream(id, buffer, samples, milliseconds, libraryMetadata);
        if (received > 0 && streams.carriesLinkSamples())
            vozodud::linkToSc16(static_cast<int16_t*>(buffer), static_cast<size_t>(received));
        return received;
    }

    int16_t* link = scratch.values(samples);
    if (!link)
        return -1;
    const int received = board.ReadStream(id, link, samples, milliseconds, libraryMetadata);
    if (received > 0)
        vozodud::linkToFc64(link, static_cast<double*>(buffer), static_cast<size_t>(received));
    return received;
}

int LimeRxStream::readFromTick(size_t index, void* buffer, size_t samples, long milliseconds,
    lime_compat::StreamMetadata& libraryMetadata, uint64_t startTick, Clock::time_point deadline)
{
    char* const out = static_cast<char*>(buffer);
    const size_t sampleBytes = streams.cpuSampleBytes();
    size_t ask = samples;
    for (;;) {
        const int received = readChannel(index, out, ask, milliseconds, libraryMetadata);
        if (received <= 0 || !libraryMetadata.hasTimestamp
            || ticksFrom(startTick, libraryMetadata.timestamp) >= 0)
            return received; // nothing to discard: at (or already past) the start

        const uint64_t end = libraryMetadata.timestamp + static_cast<uint64_t>(received);
        const int64_t beforeStart = ticksFrom(end, startTick);
        if (beforeStart >= 0) {
            // All before the start. A drop among them concerns no sample the
            // caller asked for.
            libraryMetadata.packetDropped = false;
            if (Clock::now() >= deadline)
                return 0;
            ask = beforeStart == 0 ? samples
                                   : static_cast<size_t>(std::min<uint64_t>(samples, beforeStart));
            continue;
        }

        // The read straddles the start: keep its tail, then fill the rest.
        const size_t skip = static_cast<size_t>(ticksFrom(libraryMetadata.timestamp, startTick));
        size_t kept = static_cast<size_t>(received) - skip;
        std::memmove(out, out + skip * sampleBytes, kept * sampleBytes);
        libraryMetadata.timestamp = startTick;
        if (kept < samples) {
            lime_compat::StreamMetadata rest;
            const int more =
                readChannel(index, out + kept * sampleBytes, samples - kept, milliseconds, rest);
            if (more > 0) {
                kept += static_cast<size_t>(more);
                libraryMetadata.packetDropped = libraryMetadata.packetDropped || rest.packetDropped;
                libraryMetadata.endOfBurst = libraryMetadata.endOfBurst || rest.endOfBurst;
            }
        }
        return static_cast<int>(kept);
    }
}

int LimeRxStream::startTogether(const buffs_type& buffs, size_t received, long milliseconds,
    lime_compat::StreamMetadata& libraryMetadata, Clock::time_point deadline)
{
    uint64_t latest = channelStarts.front();
    for (const uint64_t start : channelStarts)
        if (ticksFrom(latest, start) > 0)
            latest = start;
    const size_t sampleBytes = streams.cpuSampleBytes();
    for (size_t i = 0; i < channelStarts.size(); ++i) {
        const size_t behind = static_cast<size_t>(ticksFrom(channelStarts[i], latest));
        if (behind == 0)
            continue;
        char* const out = static_cast<char*>(buffs[i]);
        size_t kept = 0;
        if (behind < received) {
            kept = received - behind;
            std::memmove(out, out + behind * sampleBytes, kept * sampleBytes);
        } else {
            lime_compat::StreamMetadata fromLatest;
            const int got = readFromTick(i, out, received, milliseconds, fromLatest, latest, deadline);
            if (got <= 0)
                return got;
            kept = static_cast<size_t>(got);
        }
        while (kept < received) {
            lime_compat::StreamMetadata more;
            const int got = readChannel(i, out + kept * sampleBytes, received - kept, milliseconds, more);
            if (got <= 0)
                return got;
            kept += static_cast<size_t>(got);
            libraryMetadata.packetDropped = libraryMetadata.packetDropped || more.packetDropped;
        }
    }
    libraryMetadata.timestamp = latest;
    return static_cast<int>(received);
}
