#pragma once
// Samples read from the library but not yet handed to the application, one
// run per channel, each just ahead of what that channel's library stream
// gives next. A call that lines its channels up keeps here what one channel
// read beyond the others, and a call that found an overflow keeps what it
// read: a B210 reports an overflow in a call of its own, with no samples,
// and applications that skip a call with an error (UHD's rx_samples_to_file
// does) rely on it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

namespace vozodud {

class HeldSamples
{
public:
    HeldSamples(size_t channelCount, size_t sampleBytes)
        : channels(channelCount), bytesPerSample(sampleBytes)
    {
    }

    size_t count(size_t channel) const { return channels[channel].count; }
    uint64_t firstTick(size_t channel) const { return channels[channel].tick; }

    // Puts `count` samples, the first at `firstTick`, back in front of what
    // the channel holds; false when there is no room for them (they are lost).
    bool putBack(size_t channel, const void* samples, size_t count, uint64_t firstTick) noexcept
    {
        if (count == 0)
            return true;
        Run& run = channels[channel];
        const char* from = static_cast<const char*>(samples);
        try {
            // Only the samples not yet taken stay, behind the ones put back.
            run.bytes.erase(run.bytes.begin(), run.bytes.begin() + run.offset * bytesPerSample);
            run.bytes.resize(run.count * bytesPerSample);
            run.bytes.insert(run.bytes.begin(), from, from + count * bytesPerSample);
        } catch (const std::exception&) {
            run = Run{};
            return false;
        }
        run.offset = 0;
        run.count += count;
        run.tick = firstTick;
        return true;
    }

    // Moves up to `samples` of the channel's run into the buffer; returns how many.
    size_t take(size_t channel, void* buffer, size_t samples)
    {
        Run& run = channels[channel];
        const size_t moved = samples < run.count ? samples : run.count;
        std::memcpy(buffer, run.bytes.data() + run.offset * bytesPerSample, moved * bytesPerSample);
        run.offset += moved;
        run.count -= moved;
        run.tick += moved;
        return moved;
    }

    void clear()
    {
        for (Run& run : channels)
            run.count = run.offset = 0;
    }

private:
    struct Run
    {
        std::vector<char> bytes;
        size_t offset = 0; // samples already taken from the front
        size_t count = 0;
        uint64_t tick = 0;
    };

    std::vector<Run> channels;
    size_t bytesPerSample;
};

} // namespace vozodud
