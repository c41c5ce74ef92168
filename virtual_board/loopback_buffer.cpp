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
        if (offset > block->held)
            std::fill(from + block->held, from + offset, packet::Iq{0, 0});
        std::copy(samples, samples + n, from + offset);
        block->held = std::max(block->held, offset + n);
        samples += n;
        t += n;
    }
}

void LoopbackBuffer::read(unsigned side, uint64_t firstSample, size_t count, packet::Iq* out) const
{
    const Side& blocks = sides[side & 1];
    for (uint64_t t = firstSample, end = firstSample + count; t < end;)
    {
        const uint64_t start = t - t % blockSamples;
        const size_t n = std::min<uint64_t>(end, start + blockSamples) - t;
        const Block* block = blocks.empty() ? nullptr : blocks[(start / blockSamples) % blockCount].get();
        // What this turn of the block holds, then silence.
        const size_t offset = t - start;
        const size_t copied =
            block && block->start == start && block->held > offset ? std::min(n, block->held - offset) : 0;
        if (copied > 0)
            std::copy_n(block->samples.begin() + offset, copied, out);
        std::fill(out + copied, out + n, packet::Iq{0, 0});
        out += n;
        t += n;
    }
}

void LoopbackBuffer::clear()
{
    for (Side& blocks : sides)
        for (auto& block : blocks)
            if (block)
                block->start = noTime;
}

} // namespace virtual_board
