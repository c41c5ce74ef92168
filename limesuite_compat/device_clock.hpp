#pragma once
// The board's one device time. LimeSuite 22.09 keeps a timestamp offset that
// only its getter applies, restarts each chip's sample counter at 0 whenever
// that chip's streaming starts, and has no time at all while nothing streams.
// This clock turns each chip's raw counter into device time with a per-chip
// offset (read lock-free on the data path), carries the time across counter
// restarts, and runs on the wall clock at the timestamp rate while no chip
// counts, the way a B210's time always runs. While a chip receives, its
// counter is where the board is, not where the packets that arrived were
// (limesuite_compat/counter_estimate.hpp): a setting timed by it is made
// when the board reaches its time.

#include "limesuite_compat/counter_estimate.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace lime {
class Streamer;
}

namespace lime_compat {

class DeviceClock
{
public:
    // One streamer per chip, as the device object made them.
    explicit DeviceClock(std::vector<lime::Streamer*> chipStreamers);

    // Device time = raw counter of the chip + offset (wrapping arithmetic).
    uint64_t offset(size_t chip) const
    {
        return chips[chip].offset.load(std::memory_order_acquire);
    }

    uint64_t now();
    void set(uint64_t ticks);
    double rate() const { return ticksPerSecond.load(std::memory_order_relaxed); }
    void setRate(double rate);

    // Runs a call that may start or stop the chip's stream threads (and so
    // restart its counter), keeping the device time continuous across it.
    template <typename Call>
    auto around(size_t chip, Call&& call) -> decltype(call())
    {
        std::lock_guard<std::mutex> lock(mutex);
        const Before before = observeBefore(chip);
        auto result = call();
        observeAfter(chip, before);
        return result;
    }

private:
    using Clock = std::chrono::steady_clock;

    struct ChipState
    {
        lime::Streamer* streamer = nullptr;
        std::atomic<uint64_t> offset{0};
        bool counting = false;  // the chip's stream threads run: its counter moves
        bool receiving = false; // its receive thread runs: the counter is seen
        // While counting without receiving, the counter is extrapolated.
        uint64_t rawBase = 0;
        Clock::time_point baseTime{};
        // While receiving, it is estimated from the packets seen.
        CounterEstimate estimate;
        uint64_t lastPacketSeen = 0; // the first sample of the last packet
        uint64_t packetSamples = 0;  // per channel, as the receive thread lays them out
    };
    struct Before
    {
        Clock::time_point time;
        uint64_t deviceTime;
        uint64_t raw;
    };

    uint64_t ticksSince(Clock::time_point since, Clock::time_point until) const;
    uint64_t rawAt(ChipState& chip, Clock::time_point time);
    void startReceiving(ChipState& chip, uint64_t floor);
    uint64_t idleAt(Clock::time_point time) const;
    uint64_t deviceAt(Clock::time_point time);
    Before observeBefore(size_t chip);
    void observeAfter(size_t chip, const Before& before);

    std::mutex mutex;
    std::unique_ptr<ChipState[]> chips;
    size_t chipCount;
    std::atomic<double> ticksPerSecond{0.0};
    uint64_t idleTicks = 0;
    Clock::time_point idleSince;
};

} // namespace lime_compat
