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
            block->samples.fill(packet::Iq{0, 0});
            block->start = start;
        }
        const size_t n = std::min<uint64_t>(end, start + blockSamples) - t;
        std::copy(samples, samples + n, block->samples.begin() + (t - start));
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
        if (block && block->start == start)
        {
            const auto from = block->samples.begin() + (t - start);
            std::copy(from, from + n, out);
        }
        else
            std::fill(out, out + n, packet::Iq{0, 0});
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
