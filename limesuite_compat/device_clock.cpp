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

uint64_t DeviceClock::rawAt(ChipState& chip, Clock::time_point time)
{
    if (!chip.receiving)
        return chip.rawBase + ticksSince(chip.baseTime, time);
    // 0 is also what the receive thread holds before its first packet.
    const uint64_t packetStart = chip.streamer->rxLastTimestamp.load(std::memory_order_acquire);
    // Seen now, not at `time`: a thread kept from its core in between may
    // find a packet that came after `time`.
    const auto seenAt = std::max(time, Clock::now());
    if (packetStart != 0 && packetStart != chip.lastPacketSeen)
    {
        chip.lastPacketSeen = packetStart;
        chip.estimate.observe(packetStart + chip.packetSamples, seenAt, rate());
    }
    return chip.estimate.at(seenAt, rate());
}

// A receive thread that joins a running counter reports stale values until
// its first packet: the counter is never read below `floor`.
void DeviceClock::startReceiving(ChipState& chip, uint64_t floor)
{
    const lime::Streamer& streamer = *chip.streamer;
    const int samples = streamer.dataLinkFormat == lime::StreamConfig::FMT_INT12 ? lime::samples12InPkt
                                                                                : lime::samples16InPkt;
    chip.packetSamples = uint64_t(samples / std::max(streamer.streamSize, 1));
    chip.lastPacketSeen = 0;
    chip.estimate.restart(floor);
}

uint64_t DeviceClock::idleAt(Clock::time_point time) const
{
    return idleTicks + ticksSince(idleSince, time);
}

uint64_t DeviceClock::deviceAt(Clock::time_point time)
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
        // Bounds found at the old rate would carry the counter on at the
        // new one from where it was then.
        if (chip.counting && chip.receiving)
            chip.estimate.restart(rawAt(chip, time));
    }
    idleTicks = idleAt(time);
    idleSince = time;
    ticksPerSecond.store(rate, std::memory_order_relaxed);
}

DeviceClock::Before DeviceClock::observeBefore(size_t chip)
{
    const auto time = Clock::now();
    ChipState& state = chips[chip];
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
            uint64_t packetStart = 0;
            while ((packetStart = state.streamer->rxLastTimestamp.load(std::memory_order_relaxed)) == 0
                && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            anchor = Clock::now();
            startReceiving(state, 0);
            if (packetStart != 0)
                raw = packetStart + state.packetSamples;
            state.lastPacketSeen = packetStart;
            state.estimate.observe(raw, anchor, rate());
        }
        state.offset.store(deviceAt(anchor) - raw, std::memory_order_release);
        state.rawBase = raw;
        state.baseTime = anchor;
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
        startReceiving(state, rawAt(state, time));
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
