#include "virtual_board/loopback_buffer.hpp"

#include <algorithm>

namespace virtual_board {

void LoopbackBuffer::write(unsigned side, uint64_t firstSample, const packet::Iq* samples, size_t count)
{
    Side& s = sides[side & 1];
    if (s.samples.empty())
    {
        s.samples.assign(windowSamples, packet::Iq{0, 0});
        s.blockStart.assign(blocks, noTime);
    }
    for (uint64_t t = firstSample, end = firstSample + count; t < end;)
    {
        const uint64_t start = t - t % blockSamples;
        const size_t block = (start / blockSamples) % blocks;
        packet::Iq* base = &s.samples[block * blockSamples];
        if (s.blockStart[block] != start)
        {
            std::fill(base, base + blockSamples, packet::Iq{0, 0});
            s.blockStart[block] = start;
        }
        const size_t n = std::min<uint64_t>(end, start + blockSamples) - t;
        std::copy(samples, samples + n, base + (t - start));
        samples += n;
        t += n;
    }
}

void LoopbackBuffer::read(unsigned side, uint64_t firstSample, size_t count, packet::Iq* out) const
{
    const Side& s = sides[side & 1];
    for (uint64_t t = firstSample, end = firstSample + count; t < end;)
    {
        const uint64_t start = t - t % blockSamples;
        const size_t block = (start / blockSamples) % blocks;
        const size_t n = std::min<uint64_t>(end, start + blockSamples) - t;
        if (!s.samples.empty() && s.blockStart[block] == start)
        {
            const packet::Iq* from = &s.samples[block * blockSamples + (t - start)];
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
    for (Side& s : sides)
        std::fill(s.blockStart.begin(), s.blockStart.end(), noTime);
}

} // namespace virtual_board
