#pragma once
// One stream of the connection. Slots are made once per chip, side and
// direction (the streams LimeSuite can run) and never move, so a stream id
// can be checked without a lock: it names its slot and the slot's current
// use. A call holds the slot while it runs; CloseStream waits for it.

#include "limesuite_compat/transmit_events.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace lime {
class StreamChannel;
}

namespace lime_compat {

struct StreamSlot
{
    static constexpr size_t indexBits = 8;

    std::atomic<size_t> id{0}; // 0: free
    std::atomic<int> users{0};
    lime::StreamChannel* channel = nullptr;
    size_t chip = 0;
    bool isTx = false;
    size_t sampleBytes = 0;

    // Receive side: bumped by each start, so the reader knows when the
    // counter may jump without loss.
    std::atomic<unsigned> starts{0};
    // Set when the chip's streaming was stopped and started again under a
    // running receive stream: what the board sampled meanwhile is lost.
    std::atomic<bool> cutByRestart{false};
    // Touched by the reading thread only.
    unsigned startsSeen = 0;
    bool nextKnown = false;
    uint64_t nextRaw = 0;

    TransmitEvents transmit;
    // Transmit side: samples the writer may add before it looks at the FIFO again.
    std::atomic<size_t> room{0};
    // Side B of a chip's transmit streams: the last of side A's pairings it
    // followed. Touched by the writing thread only.
    uint64_t pairingsFollowed = 0;
};

// Holds a slot for the length of one call when the id names its current use.
class SlotUse
{
public:
    SlotUse(StreamSlot* slots, size_t slotCount, size_t id)
    {
        const size_t index = id & ((size_t(1) << StreamSlot::indexBits) - 1);
        if (id == 0 || index >= slotCount)
            return;
        slot = &slots[index];
        slot->users.fetch_add(1);
        if (slot->id.load() != id)
        {
            slot->users.fetch_sub(1);
            slot = nullptr;
        }
    }
    ~SlotUse()
    {
        if (slot)
            slot->users.fetch_sub(1);
    }
    SlotUse(const SlotUse&) = delete;
    SlotUse& operator=(const SlotUse&) = delete;

    explicit operator bool() const { return slot != nullptr; }
    StreamSlot* operator->() const { return slot; }
    StreamSlot& operator*() const { return *slot; }

private:
    StreamSlot* slot = nullptr;
};

} // namespace lime_compat
