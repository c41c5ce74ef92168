#pragma once
// Samples read in the call that found an overflow. A B210 reports an
// overflow in a call of its own, with no samples, and applications that skip
// a call with an error (UHD's rx_samples_to_file does) rely on it: the call
// reports the overflow alone and the next one hands these samples over.

#include <uhd/types/ref_vector.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

namespace vozodud {

class HeldSamples
{
public:
    // Keeps the first `count` samples of each buffer; false when there is no
    // room for them (the caller then hands them over at once).
    bool keep(const uhd::ref_vector<void*>& buffers, size_t channelCount, size_t count,
        size_t sampleBytes, uint64_t firstTick, bool endOfBurst) noexcept
    {
        try {
            channels.resize(channelCount);
            for (size_t i = 0; i < channelCount; ++i) {
                const char* from = static_cast<const char*>(buffers[i]);
                channels[i].assign(from, from + count * sampleBytes);
            }
        } catch (const std::exception&) {
            clear();
            return false;
        }
        bytesPerSample = sampleBytes;
        remaining = count;
        offset = 0;
        tick = firstTick;
        burstEnds = endOfBurst;
        return true;
    }

    size_t pending() const { return remaining; }
    uint64_t firstTick() const { return tick; }
    // The library's read that found the overflow ended a burst.
    bool endsBurst() const { return burstEnds && remaining == 0; }

    // Moves up to `samples` of each channel into the buffers; returns how many.
    size_t handOver(const uhd::ref_vector<void*>& buffers, size_t samples)
    {
        const size_t moved = samples < remaining ? samples : remaining;
        for (size_t i = 0; i < channels.size(); ++i)
            std::memcpy(buffers[i], channels[i].data() + offset * bytesPerSample,
                moved * bytesPerSample);
        offset += moved;
        remaining -= moved;
        tick += moved;
        return moved;
    }

    void clear() { remaining = 0; }

private:
    std::vector<std::vector<char>> channels;
    size_t bytesPerSample = 0;
    size_t remaining = 0;
    size_t offset = 0;
    uint64_t tick = 0;
    bool burstEnds = false;
};

} // namespace vozodud
