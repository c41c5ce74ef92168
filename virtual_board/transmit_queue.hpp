#pragma once
// The FPGA's transmit FIFO of one chip: packets the host sent, taken in
// order. A timed packet waits at the head until the sample counter reaches
// its timestamp and is dropped if it reached the head too late; an untimed
// one plays as soon as it is at the head and the previous one has finished.

#include "virtual_board/loopback_buffer.hpp"
#include "virtual_board/packet_format.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace virtual_board {

// Makes a vector's new elements without setting them: a transmit packet's
// samples are each written by the unpacking before anything reads them, and
// zeroing them first would be a pass per sample on the link's critical path
// (under ThreadSanitizer, with every store checked, longer than the packet
// takes to play at the two-chip board's lowest rate).
template <class T>
struct UninitialisedAllocator : std::allocator<T>
{
    template <class U>
    struct rebind
    {
        using other = UninitialisedAllocator<U>;
    };
    UninitialisedAllocator() = default;
    template <class U>
    UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept
    {
    }
    template <class U>
    void construct(U* place) noexcept
    {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args)
    {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

struct TransmitPacket
{
    int request = -1;      // the transfer that carried it
    uint64_t arrival = 0;  // sample counter when the host handed it over
    uint64_t timestamp = 0;
    bool timed = false;
    unsigned channelCount = 1;
    unsigned sides[2] = {0, 1}; // chip side of each channel in the packet
    size_t samplesPerChannel = 0;
    std::vector<packet::Iq, UninitialisedAllocator<packet::Iq>> samples[2]; // empty when sent with the loopback off
};

class TransmitQueue
{
public:
    // Packets the FPGA buffers; a transfer completes once all its packets
    // are inside this window.
    static constexpr size_t fifoPackets = 16;

    struct Progress
    {
        unsigned played = 0;
        unsigned late = 0;
        unsigned afterGap = 0; // untimed, played once the play had run dry
    };

    void push(TransmitPacket&& packet);
    // Takes every packet whose turn has come by sample `now`; played samples
    // go to `loopback` when it is given.
    Progress advance(uint64_t now, LoopbackBuffer* loopback);
    // The sample at which the head packet will be taken; empty when idle.
    std::optional<uint64_t> nextEvent() const;
    bool accepted(int request) const;
    // The earliest sample at which every packet of `request` can be inside
    // the window, never later than the truth; empty once it is: a writer
    // waiting for its transfer sleeps until then, not packet by packet.
    std::optional<uint64_t> acceptanceBound(int request) const;
    // A cancelled transfer loses whatever the FPGA had not yet taken in.
    void dropNotAccepted();
    void clear();

private:
    uint64_t headTime(const TransmitPacket& p) const;

    std::deque<TransmitPacket> packets;
    uint64_t lastTaken = 0; // when the previous packet left the head
    uint64_t playEnd = 0;   // first sample after the last one played
};

} // namespace virtual_board
