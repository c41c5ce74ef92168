/*
 * Keeps recently played samples for each side in a ring of 1024 blocks and hands them back by
 * sample time. Writing stamps a block with the start time it now holds; lookups accept a block
 * only when that stamp matches, so overwritten or unplayed times come out as silence. Reading and
 * packing both walk their range one contiguous stretch at a time. Nothing here locks, so callers
 * must keep writes and reads apart.
 */
#include "virtual_board/loopback_buffer.hpp"

#include <algorithm>

namespace virtual_board {
void LoopbackBuffer::write(unsigned side, uint64_t firstSample, const packet::Iq* samples, size_t count)
{
    Side& blocks = sides[side & 1];
    if (blocks.empty())
        blocks.resize(blockCount);
    for (uint64_t t = firstSample, end = firstSample + count; t < end;)
    {
        const uint64_t start = t - t % blockSamples;
        // Times a whole window apart share a slot: sample 1050000 gives start 1049600, block
        // number 1025, slot 1, which sample 1024 also uses.
        auto& block = blocks[(start / blockSamples) % blockCount];
        if (!block)
            block = std::make_unique<Block>();
        if (block->start != start)
        {
            block->start = start;
            block->held = 0;
        }
        const size_t offset = t - start;
        const size_t n = std::min<uint64_t>(end, start + blockSamples) - t;
        const auto from = block->samples.begin();
        // A gap must be silenced before held grows past it, or samples from an earlier turn would
        // count as played.
        if (offset > block->held)
            std::fill(from + block->held, from + offset, packet::Iq{0, 0});
        std::copy(samples, samples + n, from + offset);
        block->held = std::max(block->held, offset + n);
        samples += n;
        t += n;
    }
}

LoopbackBuffer::Stretch LoopbackBuffer::stretch(unsigned side, uint64_t firstSample, size_t count) const
{
    // Read where nothing was played: as long as any block.
    static const std::array<packet::Iq, blockSamples> silence{};
    const Side& blocks = sides[side & 1];
    const uint64_t start = firstSample - firstSample % blockSamples;
    const size_t offset = firstSample - start;
    const size_t inBlock = std::min<uint64_t>(count, blockSamples - offset);
    const Block* block = blocks.empty() ? nullptr : blocks[(start / blockSamples) % blockCount].get();
    // What this turn of the block holds, then silence to its end.
    if (block && block->start == start && block->held > offset)
        return {block->samples.data() + offset, std::min(inBlock, block->held - offset)};
    return {silence.data(), inBlock};
}

void LoopbackBuffer::read(unsigned side, uint64_t firstSample, size_t count, packet::Iq* out) const
{
    for (size_t done = 0; done < count;)
    {
        const Stretch s = stretch(side, firstSample + done, count - done);
        std::copy_n(s.samples, s.count, out + done);
        done += s.count;
    }
}

void LoopbackBuffer::packPayload(const unsigned* channelSides, unsigned channelCount, uint64_t firstSample,
                                 size_t count, packet::SampleWidth width, uint8_t* payload) const
{
    const size_t timeBytes = packet::bytesPerSampleTime(width, channelCount);
    for (size_t done = 0; done < count;)
    {
        // As far as every channel's stretch goes.
        const packet::Iq* from[2] = {nullptr, nullptr};
        size_t n = count - done;
        for (unsigned c = 0; c < channelCount; ++c)
        {
            // Passing n as the limit means it can only shrink, so pointers already taken for
            // earlier channels stay valid for the final length.
            const Stretch s = stretch(channelSides[c], firstSample + done, n);
            from[c] = s.samples;
            n = s.count;
        }
        packet::packPayload(from, channelCount, n, width, payload + done * timeBytes);
        done += n;
    }
}

void LoopbackBuffer::clear()
{
    // Blocks stay allocated. No block start equals noTime, which is not a multiple of 1024, so the
    // next write also resets held.
    for (Side& blocks : sides)
        for (auto& block : blocks)
            if (block)
                block->start = noTime;
}

} // namespace virtual_board
