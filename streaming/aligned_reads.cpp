// Reading every channel of a receive streamer for the same ticks. Each
// channel has a library stream of its own: they start one after the other,
// a chip's receive thread fills them one after the other, and a FIFO that
// overflows drops samples of its channel alone. The time stamps say where
// each channel stands; a B210's channels come as one, so the call reads
// each channel to the same first tick and the same count, keeps what one
// channel read beyond the others for the next call, and lets a channel that
// lacks samples move every channel's start past the hole.

#include "streaming/lime_rx_stream.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// Signed distance from `from` to `to` on the board's wrapping tick counter.
int64_t ticksFrom(uint64_t from, uint64_t to)
{
    return static_cast<int64_t>(to - from);
}

} // namespace

LimeRxStream::AlignedRead LimeRxStream::readAligned(const buffs_type& buffs, size_t samples,
    const Position& position, vozodud::CallDeadline& deadline)
{
    const size_t channelCount = streams.numChannels();
    const size_t sampleBytes = streams.cpuSampleBytes();
    const auto at = [&](size_t channel, size_t index) {
        return static_cast<char*>(buffs[channel]) + index * sampleBytes;
    };
    // placed[c]: the samples of channel c in its buffer, from tick `from` on.
    placed.assign(channelCount, 0);
    bool fromKnown = position.kind != Position::Kind::fresh;
    uint64_t from = position.tick;
    // A piece before this, on a stream that was running, means the device
    // time was set back, not samples to discard.
    uint64_t earliest = position.tick;
    // A loss before this concerns no sample the caller asked for.
    uint64_t lossFloor = position.tick;
    // The count goes back as an int, as the library's reads return theirs.
    size_t wanted = std::min<size_t>(samples, std::numeric_limits<int32_t>::max());
    bool overflow = false;

    // Every channel keeps `count`; what it read beyond goes back to be held.
    const auto keepOnly = [&](size_t count) {
        wanted = count;
        for (size_t c = 0; c < channelCount; ++c)
            if (placed[c] > wanted) {
                held.putBack(c, at(c, wanted), placed[c] - wanted, from + wanted);
                placed[c] = wanted;
            }
    };
    // Every channel lets go of what it placed before `tick`.
    const auto startAt = [&](uint64_t tick) {
        const uint64_t shift = static_cast<uint64_t>(ticksFrom(from, tick));
        for (size_t c = 0; c < channelCount; ++c) {
            const size_t kept = placed[c] > shift ? placed[c] - static_cast<size_t>(shift) : 0;
            std::memmove(at(c, 0), at(c, placed[c] - kept), kept * sampleBytes);
            placed[c] = kept;
        }
        from = tick;
    };

    for (size_t c = 0; c < channelCount && wanted > 0;) {
        if (placed[c] >= wanted) {
            ++c;
            continue;
        }
        const Piece piece = readPiece(c, at(c, placed[c]), wanted - placed[c], deadline);
        if (piece.count < 0)
            return {-1, from, false};
        if (piece.count == 0) {
            keepOnly(placed[c]);
            continue;
        }
        const size_t got = static_cast<size_t>(piece.count);
        if (!fromKnown) {
            fromKnown = true;
            from = earliest = lossFloor = piece.tick;
        }
        if (position.kind == Position::Kind::continuing && ticksFrom(earliest, piece.tick) < 0) {
            // The time was set back: the channels line up again from the piece.
            std::memmove(at(c, 0), at(c, placed[c]), got * sampleBytes);
            placed.assign(channelCount, 0);
            placed[c] = got;
            from = earliest = lossFloor = piece.tick;
            c = 0;
            continue;
        }
        overflow = overflow || (piece.dropped && ticksFrom(lossFloor, piece.tick) > 0);

        const int64_t early = ticksFrom(piece.tick, from + placed[c]);
        if (early > 0) {
            // Samples the others are past (or before a timed start): dropped.
            const size_t skip = static_cast<size_t>(std::min<int64_t>(early, piece.count));
            std::memmove(at(c, placed[c]), at(c, placed[c] + skip), (got - skip) * sampleBytes);
            placed[c] += got - skip;
            if (skip == got && deadline.passed())
                keepOnly(placed[c]);
            continue;
        }
        if (early < 0) {
            // The channel has nothing before the piece: every channel starts there.
            std::memmove(at(c, 0), at(c, placed[c]), got * sampleBytes);
            placed[c] = 0;
            startAt(piece.tick);
            placed[c] = got;
            c = 0;
            continue;
        }
        placed[c] += got;
    }
    return {static_cast<int>(wanted), from, overflow};
}

LimeRxStream::Piece LimeRxStream::readPiece(
    size_t index, void* buffer, size_t samples, vozodud::CallDeadline& deadline)
{
    if (held.count(index) > 0) {
        const uint64_t tick = held.firstTick(index);
        return {static_cast<int>(held.take(index, buffer, samples)), tick, false};
    }
    lime_compat::StreamMetadata libraryMetadata;
    const int received =
        readChannel(index, buffer, samples, deadline.readMilliseconds(), libraryMetadata);
    // A read that came back short has waited: the call's timeout runs from here.
    if (received >= 0 && static_cast<size_t>(received) < samples)
        deadline.at();
    return {received, libraryMetadata.timestamp, libraryMetadata.packetDropped};
}
