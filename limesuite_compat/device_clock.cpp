#include "limesuite_compat/device_clock.hpp"

#include "limesuite_compat/lime_streamer.hpp"

#include <algorithm>
#include <thread>

namespace lime_compat {

DeviceClock::DeviceClock(std::vector<lime::Streamer*> chipStreamers)
    : chips(new ChipState[chipStreamers.size()])
    , chipCount(chipStreamers.size())
    , idleSince(Clock::now())
{
    for (size_t i = 0; i < chipCount; ++i)
        chips[i].streamer = chipStreamers[i];
}

uint64_t DeviceClock::ticksSince(Clock::time_point since, Clock::time_point until) const
{
    if (until <= since)
        return 0;
    const double seconds = std::chrono::duration<double>(until - since).count();
    return static_cast<uint64_t>(seconds * rate());
}

uint64_t DeviceClock::rawAt(const ChipState& chip, Clock::time_point time) const
{
    if (chip.receiving)
        return std::max(chip.streamer->rxLastTimestamp.load(std::memory_order_relaxed), chip.rawFloor);
    return chip.rawBase + ticksSince(chip.baseTime, time);
}

uint64_t DeviceClock::idleAt(Clock::time_point time) const
{
    return idleTicks + ticksSince(idleSince, time);
}

uint64_t DeviceClock::deviceAt(Clock::time_point time) const
{
    for (size_t i = 0; i < chipCount; ++i)
        if (chips[i].counting)
            return rawAt(chips[i], time) + chips[i].offset.load(std::memory_order_relaxed);
    return idleAt(time);
}

uint64_t DeviceClock::now()
{
    std::lock_guard<std::mutex> lock(mutex);
    return deviceAt(Clock::now());
}

void DeviceClock::set(uint64_t ticks)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto time = Clock::now();
    for (size_t i = 0; i < chipCount; ++i)
        if (chips[i].counting)
            chips[i].offset.store(ticks - rawAt(chips[i], time), std::memory_order_release);
    idleTicks = ticks;
    idleSince = time;
}

void DeviceClock::setRate(double rate)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto time = Clock::now();
    for (size_t i = 0; i < chipCount; ++i)
    {
        ChipState& chip = chips[i];
        if (chip.counting && !chip.receiving)
        {
            chip.rawBase = rawAt(chip, time);
            chip.baseTime = time;
        }
    }
    idleTicks = idleAt(time);
    idleSince = time;
    ticksPerSecond.store(rate, std::memory_order_relaxed);
}

DeviceClock::Before DeviceClock::observeBefore(size_t chip) const
{
    const auto time = Clock::now();
    const ChipState& state = chips[chip];
    return {time, deviceAt(time), state.counting ? rawAt(state, time) : 0};
}

void DeviceClock::observeAfter(size_t chip, const Before& before)
{
    ChipState& state = chips[chip];
    const bool counting = state.streamer->rxThread.joinable() || state.streamer->txThread.joinable();
    const bool receiving = state.streamer->rxThread.joinable();
    const auto time = Clock::now();

    if (!state.counting && counting)
    {
        // LimeSuite reset the chip's counter to 0 as its streaming started,
        // some way into the call. Where the chip receives, its first packets
        // tell how far the counter got; anchor the time there, so chips
        // started one after the other agree.
        auto anchor = time;
        uint64_t raw = 0;
        if (receiving)
        {
            const auto deadline = time + std::chrono::milliseconds(100);
            while ((raw = state.streamer->rxLastTimestamp.load(std::memory_order_relaxed)) == 0
                && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            anchor = Clock::now();
        }
        state.offset.store(deviceAt(anchor) - raw, std::memory_order_release);
        state.rawBase = raw;
        state.baseTime = anchor;
        state.rawFloor = 0;
    }
    else if (state.counting && !counting)
    {
        state.counting = false;
        bool anyCounting = false;
        for (size_t i = 0; i < chipCount; ++i)
            anyCounting = anyCounting || chips[i].counting;
        if (!anyCounting)
        {
            idleTicks = before.deviceTime;
            idleSince = before.time;
        }
    }
    else if (counting && !state.receiving && receiving)
    {
        state.rawFloor = rawAt(state, time);
    }
    else if (counting && state.receiving && !receiving)
    {
        state.rawBase = before.raw;
        state.baseTime = before.time;
    }
    state.counting = counting;
    state.receiving = receiving;
}

} // namespace lime_compat
