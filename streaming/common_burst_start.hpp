#pragma once
// Where an untimed burst on channels of both chips begins. Each chip has its
// own transmit thread, FIFO and link, so an untimed burst would start on
// each chip whenever its first packet got there: the chips' channels would
// be apart by up to a few packets, where a B210's start together. Such a
// burst is given one device time a little ahead, the same on every chip;
// one that follows a burst still playing goes untimed, as it then starts
// on every chip where that burst ends.

#include "limesuite_compat/connection.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace vozodud {

class CommonBurstStart
{
public:
    explicit CommonBurstStart(const std::vector<size_t>& channels)
    {
        const std::set<size_t> listed(channels.begin(), channels.end());
        std::set<size_t> chips;
        for (const size_t channel : listed) {
            chips.insert(channel / 2);
            pairedChips += channel % 2 == 1 && listed.count(channel - 1) > 0;
        }
        spansChips = chips.size() > 1;
    }

    // The time an untimed burst beginning at `now` is given, or none when it
    // goes untimed.
    std::optional<uint64_t> startFor(uint64_t now, double rate) const
    {
        if (!spansChips)
            return std::nullopt;
        const auto ticks = [rate](double seconds) { return static_cast<int64_t>(seconds * rate); };
        if (previousEnd && static_cast<int64_t>(*previousEnd - now) > ticks(lime_compat::transmitReachSeconds))
            return std::nullopt;
        // LimeSuite's transmit thread, idle, waits up to 100 ms on each side
        // of a chip in turn, and a chip's side B holds its first packet back
        // until the thread has taken side A's: with both sides streaming,
        // a chip's first packet may leave that much later. The send feeds
        // the chips alongside, so their waits overlap; counting one per
        // chip leaves room for a host slowed meanwhile.
        const double lead = lime_compat::transmitReachSeconds + firstPacketSeconds
            + double(pairedChips) * (idleSideWaitSeconds + pairingSlackSeconds);
        const uint64_t start = now + static_cast<uint64_t>(ticks(lead));
        return previousEnd && static_cast<int64_t>(*previousEnd - start) > 0 ? *previousEnd : start;
    }

    // A burst begins, at `start` when its time is known (timed, or given
    // one by startFor: `common`); untimed, it follows the previous burst's end.
    void begin(std::optional<uint64_t> start, bool common)
    {
        burstStart = start ? start : previousEnd;
        burstSamples = 0;
        commonStart = common;
    }
    // The time of the next sample of a burst given the common start: a send
    // after one that a chip took none of must still begin it there.
    std::optional<uint64_t> nextSample() const
    {
        return commonStart ? std::optional<uint64_t>(*burstStart + burstSamples) : std::nullopt;
    }
    void took(size_t samples) { burstSamples += samples; }
    // The burst's last sample was taken.
    void end()
    {
        previousEnd = burstStart ? std::optional<uint64_t>(*burstStart + burstSamples) : std::nullopt;
    }

private:
    // From the burst's first send to the write that completes its first
    // packet on the last of its channels.
    static constexpr double firstPacketSeconds = 0.01;
    static constexpr double idleSideWaitSeconds = 0.1;
    // For the threads' own scheduling around that wait.
    static constexpr double pairingSlackSeconds = 0.02;

    bool spansChips = false;
    size_t pairedChips = 0; // of which both sides are listed
    std::optional<uint64_t> burstStart;
    uint64_t burstSamples = 0;
    bool commonStart = false;
    // Where the streamer's last burst ended, when known.
    std::optional<uint64_t> previousEnd;
};

} // namespace vozodud
