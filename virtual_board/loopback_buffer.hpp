#pragma once
// What the transmitter played on each chip side, by hardware sample time,
// for the receiver to pick up when loopback is on. A window of recent time
// is kept in blocks; every block remembers which time it holds, so stale
// samples from an earlier turn of the window never reach the receiver.

#include "virtual_board/packet_format.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace virtual_board {

class LoopbackBuffer
{
public:
    static constexpr size_t windowSamples = size_t(1) << 20;

    void write(unsigned side, uint64_t firstSample, const packet::Iq* samples, size_t count);
    // Silence where nothing was played.
    void read(unsigned side, uint64_t firstSample, size_t count, packet::Iq* out) const;
    // The same samples as read() into each channel and then
    // packet::packPayload, packed straight from the window: channel c of
    // the payload carries chip side `sides[c]`.
    void packPayload(const unsigned* sides, unsigned channelCount, uint64_t firstSample, size_t count,
                     packet::SampleWidth width, uint8_t* payload) const;
    void clear();

private:
    static constexpr size_t blockSamples = 1024;
    static constexpr size_t blockCount = windowSamples / blockSamples;
    static constexpr uint64_t noTime = ~uint64_t(0);

    // Samples in a row, as the window holds them or as silence.
    struct Stretch
    {
        const packet::Iq* samples;
        size_t count;
    };

    struct Block
    {
        uint64_t start = noTime; // time of samples[0]
        // samples[0, held) are this turn's: what was played, silence where
        // nothing was; the rest are left from an earlier turn. A transmitter
        // plays in time order, so a block is rarely cleared at all.
        size_t held = 0;
        std::array<packet::Iq, blockSamples> samples;
    };
    // Allocated on first use, one small block at a time, so that starting
    // loopback never stalls the link with one large allocation.
    using Side = std::vector<std::unique_ptr<Block>>;
    // What `side` holds from `firstSample` on in a row, at most `count`
    // samples (at least one).
    Stretch stretch(unsigned side, uint64_t firstSample, size_t count) const;

    Side sides[2];
};

} // namespace virtual_board
