#pragma once
// Where each channel of a multi-channel send stands. send reports what every
// channel took, the least of them, and a caller sends the rest again from
// that offset (GNU Radio's usrp_sink, UHD's examples): channels on a chip
// that took more must skip the samples they already have, or they would play
// them twice and run out of step with the others. What they took beyond the
// reported count is held here from one call to the next.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vozodud {

class SamplesAhead
{
public:
    explicit SamplesAhead(size_t channelCount) : ahead(channelCount, 0), reached(channelCount, 0) {}

    // A call begins: `firstTick` is the time of its first sample when it has
    // one. A timed call goes on from the held samples only when its time is
    // theirs; at any other time it begins a new burst, and what the ahead
    // channels took of the old one is none of it.
    void begin(std::optional<uint64_t> firstTick)
    {
        if (firstTick && nextTick != firstTick)
            std::fill(ahead.begin(), ahead.end(), 0);
        std::copy(ahead.begin(), ahead.end(), reached.begin());
    }

    // Samples of the call channel i has, counted from its first sample;
    // writes move it on.
    size_t& position(size_t channel) { return reached[channel]; }
    size_t least() const { return *std::min_element(reached.begin(), reached.end()); }

    // The call of `samples` ends: returns what every channel took and holds
    // the rest. A burst that ended leaves nothing to hold.
    size_t end(size_t samples, std::optional<uint64_t> firstTick, bool burstEnds)
    {
        const size_t taken = std::min(samples, least());
        for (size_t i = 0; i < ahead.size(); ++i)
            ahead[i] = reached[i] - taken;
        if (firstTick)
            nextTick = *firstTick + taken;
        else if (nextTick)
            *nextTick += taken;
        if (burstEnds && taken == samples)
            clear();
        return taken;
    }

    // The caller ended the burst with what was reported.
    void clear()
    {
        std::fill(ahead.begin(), ahead.end(), 0);
        nextTick.reset();
    }

private:
    std::vector<size_t> ahead;
    // The working positions of the call under way, kept to spare an
    // allocation per call.
    std::vector<size_t> reached;
    // The time of the first sample not yet reported, once a timed call set it.
    std::optional<uint64_t> nextTick;
};

} // namespace vozodud
