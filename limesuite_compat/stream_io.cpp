// The data path: reads, writes and transmit status. Each call checks its
// stream id without a lock, hands the caller's buffer straight to
// lime::StreamChannel and translates times between the chip's raw counter and
// the device time with one offset.

#include "limesuite_compat/connection.hpp"

#include "limesuite_compat/connection_impl.hpp"

#include "limesuite_compat/lime_streamer.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>

namespace lime_compat {

namespace {

int32_t clampTimeout(long timeout_ms)
{
    return timeout_ms < 0 ? 0 : timeout_ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(timeout_ms);
}

uint32_t clampLength(size_t length)
{
    return length > INT32_MAX ? INT32_MAX : static_cast<uint32_t>(length);
}

// How far `later` lies after `earlier` on the wrapping counter; negative
// when it lies before.
int64_t ahead(uint64_t later, uint64_t earlier)
{
    return static_cast<int64_t>(later - earlier);
}

using SteadyClock = std::chrono::steady_clock;

// The chip's counter for a device time. A time from before the counter's
// last restart would wrap to a time the board waits for forever: such a
// packet is late, and goes at 0 for the board to refuse as late.
uint64_t rawTime(uint64_t deviceTime, uint64_t offset)
{
    const uint64_t raw = deviceTime - offset;
    return static_cast<int64_t>(raw) < 0 ? 0 : raw;
}

// Guards LimeSuite's Read waiting out its whole timeout on the FIFO when the
// board has gone: no packet will come, and with a long timeout the caller
// would hang until the board is back. The wait goes in slices, and a board
// that stops answering ends it with an error the caller can tell from a
// timeout.
constexpr int32_t answerCheckMilliseconds = 50;

int readWhileAnswering(lime::StreamChannel& channel, lime::IConnection& link, void* buffer,
    uint32_t count, lime::StreamChannel::Metadata& meta, int32_t timeout)
{
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout);
    for (;;)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - SteadyClock::now()).count();
        const int32_t slice = static_cast<int32_t>(
            std::max<int64_t>(0, std::min<int64_t>(left, answerCheckMilliseconds)));
        // What the FIFO still holds comes first, board or no board.
        const int got = channel.Read(buffer, count, &meta, slice);
        if (got != 0)
            return got;
        if (!link.IsOpen())
            return -1;
        if (SteadyClock::now() >= deadline)
            return 0;
    }
}

// Guards LimeSuite's transmit FIFO holding seconds of samples (4.26 s at
// 1 MS/s): writes would return at once and a stream closed after them would
// play almost none of it. A B210 holds tens of milliseconds on the host; so
// does the layer, and a write waits, up to its timeout, for room.
constexpr double hostQueueSeconds = 0.02;
constexpr size_t hostQueueFloorPackets = 8; // what LimeSuite batches into one transfer at low rates

size_t hostQueueBound(double rate, size_t packetSamples)
{
    return std::max(static_cast<size_t>(rate * hostQueueSeconds), hostQueueFloorPackets * packetSamples);
}

// Room in the host's queue for the next chunk, counted down by the writes
// between two looks at the FIFO; 0 once the deadline passed without room.
// A wait makes the device time the call knew stale: a burst whose time
// passes meanwhile is judged with the time after it.
template <class DeviceTime>
size_t roomToWrite(StreamSlot& slot, size_t bound, DeviceTime& deviceTime, std::optional<uint64_t>& knownNow,
    SteadyClock::time_point deadline)
{
    for (;;)
    {
        if (const size_t room = slot.room.load(std::memory_order_relaxed))
            return room;
        const size_t queued = slot.transmit.queued(deviceTime());
        if (queued < bound)
        {
            slot.room.store(bound - queued, std::memory_order_relaxed);
            continue;
        }
        if (SteadyClock::now() >= deadline)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        knownNow.reset();
    }
}

// A packet timed for `time`, completed at `deviceNow`, is on the board by then.
bool reachesInTime(uint64_t time, uint64_t deviceNow, double rate)
{
    return double(ahead(time, deviceNow)) >= transmitReachSeconds * rate;
}

// Side B's wait for the packet of side A it pairs with to leave A's FIFO
// (see TransmitEvents::pairingsBegun), when B's FIFO has run empty and the
// thread may be waiting on it. LimeSuite's thread then waits on side B for
// 100 ms, so it is polled finely. The wait ends at the write's deadline
// whatever happened, since a side A written by another streamer may never
// send the packet. A timed burst waits too: going unpaired, side B's first
// packet would play at once with stale samples for A, and the sides would
// stay a packet apart; paired, a burst whose time the wait outlasts reaches
// the board late on both sides alike, as a late burst.
constexpr auto pairingPoll = std::chrono::microseconds(200);

// Side B's FIFO is empty and side A's pairing packet still waits in A's.
// Packets still queued on side B keep the thread pairing in step: it cannot
// be waiting on B, and reaches both sides' packets in turn. Each look brings
// the device time: the one at which A's packet went tells whether the burst
// ran dry meanwhile.
bool pairingPacketWaiting(StreamSlot& sideB, TransmitEvents& sideA, DeviceClock& clock, uint64_t deviceNow)
{
    return sideB.transmit.heldBack(deviceNow) == 0 && sideA.pairingPacketWaiting(clock.now());
}

void awaitSideAPairingPacket(StreamSlot* slots, size_t slotCount, size_t sideBIndex, DeviceClock& clock,
    uint64_t deviceNow, SteadyClock::time_point deadline)
{
    SlotUse sideA(slots, slotCount, slots[sideBIndex - 1].id.load());
    StreamSlot& sideB = slots[sideBIndex];
    if (!sideA || sideB.transmit.heldBack(deviceNow) > 0)
        return;
    while (pairingPacketWaiting(sideB, sideA->transmit, clock, clock.now()) && SteadyClock::now() < deadline)
        std::this_thread::sleep_for(pairingPoll);
    const uint64_t resumed = clock.now();
    sideB.transmit.followPlayOf(sideA->transmit.playBound());
    sideB.transmit.heldBack(resumed);
    if (!sideA->transmit.pairingIsAGuess())
        sideB.transmit.resumedAfterPairing(resumed);
}

// Side B: the pairing side A last began, when B has not followed it yet.
// Read per chunk, without holding side A's stream: the wait holds it.
std::optional<uint64_t> unfollowedPairing(const StreamSlot* slots, size_t sideBIndex)
{
    const uint64_t begun = slots[sideBIndex - 1].transmit.pairingsBegun();
    return begun != slots[sideBIndex].pairingsFollowed ? std::optional<uint64_t>(begun) : std::nullopt;
}

} // namespace

int Connection::ReadStream(size_t streamID, void* buffer, size_t length, long timeout_ms,
    StreamMetadata& metadata)
{
    SlotUse use = impl->use(streamID);
    if (!use || use->isTx || (!buffer && length > 0))
        return -1;
    StreamSlot& slot = *use;
    const uint32_t count = clampLength(length);
    const int32_t timeout = clampTimeout(timeout_ms);
    const uint64_t offset = impl->clock.offset(slot.chip);

    lime::StreamChannel::Metadata meta{0, 0};
    const int got = readWhileAnswering(*slot.channel, *impl->device->GetConnection(), buffer,
        count, meta, timeout);
    if (got <= 0)
        return got < 0 ? -1 : 0;

    // Lost samples show as a gap in the counter: packets the board dropped
    // and those the full FIFO threw away alike.
    const unsigned starts = slot.starts.load(std::memory_order_relaxed);
    const bool continues = slot.nextKnown && slot.startsSeen == starts;
    metadata.packetDropped = (continues && ahead(meta.timestamp, slot.nextRaw) > 0)
        || slot.cutByRestart.exchange(false, std::memory_order_relaxed);
    slot.startsSeen = starts;
    slot.nextKnown = true;
    slot.nextRaw = meta.timestamp + static_cast<uint64_t>(got);

    metadata.timestamp = meta.timestamp + offset;
    metadata.hasTimestamp = true;
    metadata.endOfBurst = false;
    metadata.lateTimestamp = false;
    return got;
}

int Connection::WriteStream(size_t streamID, const void* buffer, size_t length, long timeout_ms,
    const StreamMetadata& metadata)
{
    SlotUse use = impl->use(streamID);
    if (!use || !use->isTx || (!buffer && length > 0))
        return -1;
    // LimeSuite's transmit thread drops what it cannot hand to a board that
    // is gone, and tells no one: samples for it must not count as taken.
    if (!impl->device->GetConnection()->IsOpen())
        return -1;
    StreamSlot& slot = *use;
    const int32_t timeout = clampTimeout(timeout_ms);
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeout);
    const uint64_t offset = impl->clock.offset(slot.chip);
    const size_t packetSamples = impl->packetSamples[slot.chip].load();
    const size_t index = streamID & ((size_t(1) << StreamSlot::indexBits) - 1);
    // A chip's transmit streams: side A, then side B.
    const bool sideA = index % Impl::slotsPerChip == 2;
    const bool sideB = index % Impl::slotsPerChip == 3;
    const bool stampsReported = impl->reportedSide[slot.chip].load() == (sideB ? 1 : 0);
    // The device time costs the clock's lock, which a stream start or stop
    // holds for a while: a write in the middle of a burst goes without it.
    std::optional<uint64_t> knownNow;
    const auto deviceTime = [&] {
        if (!knownNow)
            knownNow = impl->clock.now();
        return *knownNow;
    };
    const auto pairingDue = [&]() -> std::optional<uint64_t> {
        return sideB ? unfollowedPairing(impl->slots.get(), index) : std::nullopt;
    };
    const auto awaitPairing = [&](uint64_t pairing) {
        awaitSideAPairingPacket(impl->slots.get(), impl->slotCount(), index, impl->clock, deviceTime(), deadline);
        slot.pairingsFollowed = pairing;
    };
    // LimeSuite's thread may have found the FIFO empty while the host paused
    // inside a burst: the write then brings its device time, and on side A
    // begins a packet side B follows.
    const bool afterPause = slot.transmit.followsPause();
    if (sideA && afterPause)
        slot.transmit.queued(deviceTime());

    if (length == 0)
    {
        if (!metadata.endOfBurst)
            return 0;
        const uint64_t deviceNow = deviceTime();
        if (slot.transmit.allDropped())
        {
            slot.transmit.burstClosed(deviceNow);
            return 0;
        }
        // LimeSuite closes a burst only with a sample: one zero sample ends
        // the packet it holds open, padded like every short last packet.
        const TransmitEvents::Closing closing = slot.transmit.closeBurst();
        if (!closing.needed)
            return 0;
        if (const std::optional<uint64_t> due = pairingDue(); due && slot.transmit.packetLeft(packetSamples) > 0)
            awaitPairing(*due);
        static const float zero[2] = {0.0f, 0.0f};
        const bool timed = closing.flags & lime::RingFIFO::SYNC_TIMESTAMP;
        const lime::StreamChannel::Metadata meta{
            timed ? rawTime(closing.time, offset) : slot.transmit.untimedStamp(), closing.flags};
        if (slot.channel->Write(zero, 1, &meta, timeout) == 1)
            slot.transmit.burstClosed(deviceNow);
        return 0;
    }

    // Chunks wait for room in the host's queue; each carries its part of the
    // caller's flags, the end of burst only the last.
    const size_t bound = hostQueueBound(impl->clock.rate(), packetSamples);
    const uint32_t count = clampLength(length);
    const char* const samples = static_cast<const char*>(buffer);
    uint32_t done = 0;
    while (done < count)
    {
        const size_t room = roomToWrite(slot, bound, deviceTime, knownNow, deadline);
        if (room == 0)
            break;
        uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(count - done, room));
        if (const std::optional<uint64_t> due = pairingDue())
        {
            // The write that completes side B's packet, by filling it or by
            // ending the burst, waits for side A's: all of it but its last
            // sample goes first.
            const size_t left = slot.transmit.packetLeft(packetSamples);
            const bool completes = left > 0 && (chunk >= left || (metadata.endOfBurst && done + chunk == count));
            const size_t upToCompletion = std::min<size_t>(chunk, left);
            if (completes && upToCompletion > 1)
                chunk = static_cast<uint32_t>(upToCompletion - 1);
            else if (completes)
                awaitPairing(*due);
        }
        StreamMetadata part
            = slot.transmit.continuing(metadata.part(done, done + chunk == count), packetSamples, stampsReported);
        const bool needsTime = part.hasTimestamp || part.endOfBurst || !slot.transmit.inBurst() || afterPause
            || slot.transmit.supplyStopped();
        const uint64_t deviceNow = needsTime ? deviceTime() : 0;
        // An untimed burst given the other chip's start, too late to make
        // it, plays untimed: it must lose nothing, and nothing is late.
        if (part.alignsOnly && part.hasTimestamp && !slot.transmit.inBurst())
            part.hasTimestamp = reachesInTime(part.timestamp, deviceTime(), impl->clock.rate());
        // A timed packet already late when written is refused by the board,
        // which says so only in receive packets that may never be read: the
        // layer says it at once.
        const bool lateNow = part.hasTimestamp && ahead(part.timestamp, deviceNow) < 0;
        const TransmitEvents::LibraryWrite write
            = slot.transmit.beginWrite(part, rawTime(part.timestamp, offset), lateNow, deviceNow);
        const lime::StreamChannel::Metadata meta{write.counter, write.flags};
        // What is dropped of a late burst goes on its own; the rest of the
        // chunk follows in the next round.
        if (const size_t toDrop = slot.transmit.dropping())
        {
            chunk = static_cast<uint32_t>(std::min<size_t>(chunk, toDrop));
            part.endOfBurst = metadata.endOfBurst && done + chunk == count;
            slot.transmit.endWrite(part, chunk, chunk, deviceNow);
            done += chunk;
            continue;
        }
        const int taken = slot.channel->Write(samples + size_t(done) * slot.sampleBytes, chunk, &meta, timeout);
        if (taken < 0)
            return done > 0 ? static_cast<int>(done) : -1;
        slot.transmit.endWrite(part, static_cast<size_t>(taken), chunk, deviceNow);
        slot.room.fetch_sub(std::min<size_t>(static_cast<size_t>(taken), room));
        done += static_cast<uint32_t>(taken);
        if (static_cast<uint32_t>(taken) < chunk)
            break;
    }
    return static_cast<int>(done);
}

size_t Connection::TransmitQueueSamples(size_t streamID)
{
    SlotUse use = impl->use(streamID);
    if (!use || !use->isTx)
        return 0;
    return hostQueueBound(impl->clock.rate(), impl->packetSamples[use->chip].load());
}

int Connection::ReadStreamStatus(size_t streamID, long /*timeout_ms*/, StreamMetadata& metadata)
{
    // Never waits: callers poll, and a wait per stream would add up.
    SlotUse use = impl->use(streamID);
    if (!use)
        return -1;
    const uint64_t deviceNow = impl->clock.now();
    if (use->isTx)
    {
        const size_t chip = use->chip;
        uint64_t receivedUpTo = deviceNow, inFlight = 0;
        if (impl->receiving[chip].load())
        {
            receivedUpTo = impl->streamers[chip]->rxLastTimestamp.load(std::memory_order_relaxed)
                + impl->clock.offset(chip);
            inFlight = impl->receiveInFlight[chip].load();
        }
        metadata = use->transmit.take(deviceNow, receivedUpTo, inFlight);
        return 0;
    }
    const lime::StreamChannel::Info info = use->channel->GetInfo();
    metadata = StreamMetadata{};
    metadata.packetDropped = info.overrun > 0 || info.droppedPackets > 0;
    metadata.hasTimestamp = true;
    metadata.timestamp = info.timestamp + impl->clock.offset(use->chip);
    return 0;
}

} // namespace lime_compat
