#include "limesuite_compat/transmit_events.hpp"

#include "limesuite_compat/lime_streamer.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace lime_compat {

namespace {
// How long LimeSuite's transmit thread waits on an empty FIFO before it
// counts an underflow.
constexpr auto libraryWait = std::chrono::milliseconds(100);

// Marks the counters of untimed packets, which the board ignores, as a
// place in the FIFO: the chip's raw counter never reaches it.
constexpr uint64_t untimedMark = uint64_t(1) << 63;

// a reached b, on the wrapping device clock
bool reached(uint64_t a, uint64_t b)
{
    return static_cast<int64_t>(a - b) >= 0;
}

// The waiting event of the earliest burst: events are queued as they are
// seen, which is not always in burst order.
template <class Events>
auto earliest(Events& events)
{
    return std::min_element(events.begin(), events.end(),
        [](const auto& a, const auto& b) { return a.burst < b.burst; });
}
} // namespace

void TransmitEvents::reset(lime::StreamChannel* streamChannel)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (s.packetSamples > 0)
        packetBase += s.packetsIn();
    sentBeforeReset = streamChannel ? streamChannel->mStreamer->txLastTimestamp.load() : 0;
    s = State{};
    channel = streamChannel;
}

void TransmitEvents::collect(uint64_t deviceNow, Look look)
{
    const lime::StreamChannel::Info info = channel->GetInfo();
    s.fifoItems = info.fifoItemsCount;
    // The open burst's first packet, complete, still in the FIFO: LimeSuite's
    // thread has none of the burst, and an empty FIFO it found was the idle
    // before it (a wait that ran out as the first write came; the pairing
    // the burst's begin started covers that). Nor has the board, while that
    // packet waits or side B holds its own back for side A's.
    const bool firstPacketLeft = !s.burstOpen || s.packetSamples == 0
        || s.packetsOut() > s.burstFirstPacket;
    const bool firstPacketWaiting = !firstPacketLeft && s.packetsIn() > s.burstFirstPacket;
    // Taken, it may still wait in a transfer the thread keeps.
    const bool firstPacketUnsent = firstPacketWaiting || firstTransferGone(info.timestamp) == false;
    if ((firstPacketUnsent || (look == Look::heldBack && !firstPacketLeft)) && reached(deviceNow, s.burstUnsentAt))
        s.burstUnsentAt = deviceNow;
    if (info.underrun > 0 && s.fifoItems == 0)
        s.idleSinceWrite = true;
    // The board flags each late packet and plays bursts in order: the
    // refused packet is of the oldest burst not yet acknowledged.
    if (info.droppedPackets > 0)
        reportLate(s.acks.empty() ? s.bursts : s.acks.front().burst, deviceNow);
    if (info.underrun > 0 && s.burstOpen && !firstPacketWaiting)
    {
        // The stop a pairing begun on a pause alone guessed at: that pairing
        // is the one it calls for, and it resumes the burst.
        if (s.pairingGuessed && !pairingPacketTaken())
        {
            s.pairingGuessed = false;
            s.pairingResumesAfter = s.handedBeforeResume;
        }
        else
            s.emptyInBurst = true;
    }
    if (look == Look::heldBack)
        return;
    // An empty FIFO stops the supply only inside a burst that has begun.
    const bool begun = s.burstOpen && !firstPacketWaiting && !(s.burstTimed && !reached(deviceNow, s.burstStart));
    if (info.underrun > 0 && begun)
        foundEmpty(deviceNow);
    // A stop not yet over may have run the board dry by now.
    if (s.supplyStopped())
        supplyBreak(s.lastBreak->sentBefore, std::nullopt, deviceNow);
}

void TransmitEvents::foundEmpty(uint64_t deviceNow)
{
    // LimeSuite counts an empty FIFO once no write came for its whole wait:
    // less than that after the last write, the wait began before it, and
    // the stop it shows is the one the last write after a pause ended.
    if (std::chrono::steady_clock::now() - s.lastHandedAt < libraryWait)
        supplyBreak(s.sentOf(s.handedBeforeResume), s.resumedAt, deviceNow);
    else
        supplyBreak(s.sentOf(s.handedSamples()), std::nullopt, deviceNow);
}

void TransmitEvents::supplyBreak(uint64_t sentBefore, std::optional<uint64_t> backAt, uint64_t deviceNow)
{
    std::optional<State::SupplyBreak>& stop = s.lastBreak;
    // Signs after as many samples sent are of the same stop; one after fewer
    // is of an earlier stop, judged when it was over.
    if (!s.burstOpen || (stop && sentBefore < stop->sentBefore))
        return;
    if (!stop || sentBefore > stop->sentBefore)
    {
        // Seen only once the supply was back, before the board had been sent
        // any of the burst: the wait was the idle before the burst.
        if (backAt && sentBefore == 0)
            return;
        stop = State::SupplyBreak{sentBefore, backAt, false};
    }
    else
        stop->backAt = backAt;
    // An underrun: the board played all it was sent of the burst before
    // more came. LimeSuite's FIFO stays empty for 100 ms before it says so,
    // but at low rates the transfers in flight and the board's own buffer
    // hold more than that.
    if (!stop->underran && reached(backAt.value_or(deviceNow), s.burstPlayStart() + sentBefore))
    {
        s.underruns.push_back({s.bursts, deviceNow});
        stop->underran = true;
    }
}

void TransmitEvents::reportLate(uint64_t burst, uint64_t time)
{
    // A burst is reported late once, and one the board refused is never
    // acknowledged (one the layer found late is, by finishBurst, when more
    // than its dropped packet played).
    if (s.lateBurst == burst)
        return;
    s.lateBurst = burst;
    s.lates.push_back({burst, time});
    s.acks.erase(std::remove_if(s.acks.begin(), s.acks.end(),
                     [burst](const PendingAck& ack) { return ack.burst == burst; }),
        s.acks.end());
}

StreamMetadata TransmitEvents::continuing(const StreamMetadata& metadata, size_t packetSamples, bool stampsReported)
{
    std::lock_guard<std::mutex> lock(mutex);
    s.packetSamples = packetSamples;
    s.stampsReported = stampsReported;
    StreamMetadata result = metadata;
    if (s.burstOpen)
    {
        // What follows a late start plays at once, as on a B210, whose
        // gateware drops the late packet and plays the next one as it
        // comes; a time on it would only make the board refuse it as late
        // too. Within a burst in time, only its first packet's time counts;
        // a burst timed only to start with another chip's goes on untimed,
        // so that a host falling behind delays it as it would any untimed one.
        const bool timed = !s.burstLate && s.burstTimed
            && ((metadata.hasTimestamp && !metadata.alignsOnly) || s.burstWritten < packetSamples);
        result.hasTimestamp = timed;
        result.timestamp = timed ? s.nextTime : 0;
    }
    return result;
}

uint64_t TransmitEvents::untimedStamp()
{
    std::lock_guard<std::mutex> lock(mutex);
    return placeInFifo();
}

uint64_t TransmitEvents::placeInFifo() const
{
    if (s.packetSamples == 0)
        return 0;
    // LimeSuite stamps each packet with the counter of the last write that
    // touched it, moved to the packet's first sample: a write's place in
    // the FIFO makes every packet's stamp its own place.
    const uint64_t filled = s.burstOpen ? s.handedSamples() % s.packetSamples : 0;
    return untimedMark | ((packetBase + s.packetsIn()) * s.packetSamples + filled);
}

std::optional<bool> TransmitEvents::firstTransferGone(uint64_t lastSent) const
{
    // Only an untimed burst (or the rest of a late one) plays when its
    // first transfer comes; a first packet the host has not completed is
    // judged as the host's own pause.
    if (!s.stampsReported || s.packetSamples == 0 || s.bursts == 0 || (s.burstTimed && !s.burstLate)
        || s.packetsIn() <= s.burstFirstPacket)
        return std::nullopt;
    // No transfer since the reset, or the last one sent was a timed burst's,
    // from before this one.
    if (lastSent == sentBeforeReset || !(lastSent & untimedMark))
        return false;
    // The counter of a transfer's last packet plus a packet's samples, less one.
    const uint64_t sent = ((lastSent & ~untimedMark) + 1) / s.packetSamples;
    if (sent < packetBase)
        return false;
    if (sent - packetBase > s.packetsIn())
        return std::nullopt;
    return sent - packetBase > s.burstFirstPacket;
}

TransmitEvents::LibraryWrite TransmitEvents::beginWrite(
    const StreamMetadata& metadata, uint64_t rawTimestamp, bool lateNow, uint64_t deviceNow)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The write's place is where the FIFO stood before it.
    const uint64_t counter = metadata.hasTimestamp ? rawTimestamp : placeInFifo();
    if (!s.burstOpen)
    {
        collect(deviceNow); // underflows of the pause before this burst are no underruns
        ++s.bursts;
        s.burstOpen = true;
        s.burstTimed = metadata.hasTimestamp;
        s.burstStart = metadata.timestamp;
        s.burstBegunAt = deviceNow;
        s.burstUnsentAt = deviceNow;
        s.burstFirstPacket = s.closedPackets;
        s.burstWritten = 0;
        s.burstLate = lateNow;
        s.burstDropped = 0;
        s.dropLeft = lateNow ? std::max<size_t>(s.packetSamples, 1) : 0;
        // The burst's begin counts as the write after the pause before it.
        s.lastBreak.reset();
        s.lastHandedAt = std::chrono::steady_clock::now();
        s.handedBeforeResume = 0;
        s.resumedAt = deviceNow;
        s.writeFollowsPause = false;
        s.emptyInBurst = false;
        beginPairing();
    }
    if (lateNow)
        reportLate(s.bursts, metadata.timestamp);
    const uint32_t flags = (metadata.hasTimestamp ? lime::RingFIFO::SYNC_TIMESTAMP : 0)
        | (metadata.endOfBurst ? lime::RingFIFO::END_BURST : 0);
    return {counter, flags};
}

void TransmitEvents::endWrite(const StreamMetadata& metadata, size_t taken, size_t asked, uint64_t deviceNow)
{
    std::lock_guard<std::mutex> lock(mutex);
    const size_t dropped = std::min<size_t>(s.dropLeft, taken);
    bool followedPause = false;
    if (taken > dropped)
    {
        // This write ends the stop LimeSuite's thread found: by the device
        // time before it, the board may have played all it had.
        const bool endsStop = s.supplyStopped();
        if (endsStop)
            supplyBreak(s.lastBreak->sentBefore, deviceNow, deviceNow);
        followedPause = std::exchange(s.writeFollowsPause, false);
        if (followedPause || endsStop)
        {
            s.handedBeforeResume = s.handedSamples();
            s.resumedAt = deviceNow;
        }
        s.lastHandedAt = std::chrono::steady_clock::now();
    }
    if (taken > dropped && std::exchange(s.emptyInBurst, false))
    {
        // Its samples go only once side B has followed: that is when the
        // burst resumes (see pairingPacketWaiting).
        const uint64_t handedBefore = s.handedSamples();
        beginPairing();
        s.pairingResumesAfter = handedBefore;
    }
    else if (followedPause)
    {
        // LimeSuite's wait on this FIFO may have run out just as the write
        // came: its thread then counts the underflow (under the FIFO's lock)
        // only after these samples went in, and goes on to side B without
        // them. Side B follows this packet as after any stop; whether there
        // was one, the counters say later (see collect).
        beginPairing();
        s.pairingGuessed = true;
    }
    s.lastWriteTimed = metadata.hasTimestamp;
    s.nextTime = (metadata.hasTimestamp ? metadata.timestamp : s.nextTime) + taken;
    s.burstWritten += taken;
    s.dropLeft -= dropped;
    s.burstDropped += dropped;
    s.wrote = s.wrote || taken > dropped;
    s.idleSinceWrite = false;
    // LimeSuite closes the burst only when the write was taken whole.
    if (metadata.endOfBurst && taken == asked)
        finishBurst(deviceNow, 0);
}

size_t TransmitEvents::dropping()
{
    std::lock_guard<std::mutex> lock(mutex);
    return s.burstOpen ? s.dropLeft : 0;
}

bool TransmitEvents::allDropped()
{
    std::lock_guard<std::mutex> lock(mutex);
    return s.burstOpen && s.burstLate && s.handedSamples() == 0;
}

bool TransmitEvents::inBurst()
{
    std::lock_guard<std::mutex> lock(mutex);
    return s.burstOpen;
}

bool TransmitEvents::followsPause()
{
    std::lock_guard<std::mutex> lock(mutex);
    // A wait not yet run out when this is asked may run out before the
    // write: half of it is taken as the pause.
    s.writeFollowsPause = s.burstOpen && std::chrono::steady_clock::now() - s.lastHandedAt >= libraryWait / 2;
    return s.writeFollowsPause;
}

bool TransmitEvents::supplyStopped()
{
    std::lock_guard<std::mutex> lock(mutex);
    return s.supplyStopped();
}

size_t TransmitEvents::packetLeft(size_t packetSamples)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!s.burstOpen || packetSamples == 0)
        return packetSamples;
    if (s.dropLeft > 0)
        return 0;
    return packetSamples - s.handedSamples() % packetSamples;
}

void TransmitEvents::beginPairing()
{
    // The packet the next write begins or completes; every burst begins one.
    s.pairingPacket = s.packetSamples > 0 ? s.packetsIn() : 0;
    s.pairingResumesAfter.reset();
    s.pairingGuessed = false;
    pairings.fetch_add(1, std::memory_order_release);
}

bool TransmitEvents::pairingPacketTaken() const
{
    return s.packetSamples > 0 && s.packetsOut() > s.pairingPacket;
}

bool TransmitEvents::pairingIsAGuess()
{
    std::lock_guard<std::mutex> lock(mutex);
    return s.pairingGuessed;
}

void TransmitEvents::resumedAfterPairing(uint64_t deviceNow)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Side B's FIFO was empty while it waited: only the samples of packets
    // before its open one had gone to the board.
    supplyBreak(s.sentOf(s.handedSamples()), deviceNow, deviceNow);
}

TransmitEvents::PlayBound TransmitEvents::playBound()
{
    std::lock_guard<std::mutex> lock(mutex);
    return {s.bursts > 0, s.burstBegunAt, s.burstUnsentAt};
}

void TransmitEvents::followPlayOf(const PlayBound& sideA)
{
    std::lock_guard<std::mutex> lock(mutex);
    const bool untimed = !s.burstTimed || s.burstLate;
    if (s.burstOpen && untimed && sideA.known && reached(s.burstBegunAt, sideA.begunAt)
        && reached(sideA.unsentAt, s.burstUnsentAt))
        s.burstUnsentAt = sideA.unsentAt;
}

size_t TransmitEvents::heldBack(uint64_t deviceNow)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!channel)
        return 0;
    collect(deviceNow, Look::heldBack);
    return s.fifoItems;
}

bool TransmitEvents::pairingPacketWaiting(uint64_t deviceNow)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!channel || s.packetSamples == 0 || (s.burstOpen && s.dropLeft > 0))
        return false;
    collect(deviceNow);
    const bool taken = pairingPacketTaken();
    const bool waiting = s.packetsIn() > s.pairingPacket && !taken;
    if (taken && s.pairingResumesAfter)
    {
        // Taken just now: the supply of a paired side is back only now, and
        // whatever came before it may have run out meanwhile.
        supplyBreak(s.sentOf(*s.pairingResumesAfter), deviceNow, deviceNow);
        s.pairingResumesAfter.reset();
    }
    return waiting;
}

size_t TransmitEvents::queued(uint64_t deviceNow)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!channel)
        return 0;
    collect(deviceNow);
    return s.fifoItems;
}

bool TransmitEvents::endedBurstsPending(uint64_t deviceNow)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!channel || s.burstOpen)
        return false;
    collect(deviceNow);
    return s.fifoItems > 0 || (s.wrote && !s.idleSinceWrite)
        || std::any_of(s.acks.begin(), s.acks.end(),
            [deviceNow](const PendingAck& ack) { return ack.timed && !reached(deviceNow, ack.lastSample); });
}

TransmitEvents::Closing TransmitEvents::closeBurst()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!s.burstOpen)
        return {false, 0, 0};
    const uint32_t flags = lime::RingFIFO::END_BURST | (s.lastWriteTimed ? lime::RingFIFO::SYNC_TIMESTAMP : 0);
    return {true, flags, s.nextTime};
}

void TransmitEvents::burstClosed(uint64_t deviceNow)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (s.burstOpen)
        finishBurst(deviceNow, 1);
}

void TransmitEvents::finishBurst(uint64_t deviceNow, size_t paddingSamples)
{
    collect(deviceNow);
    s.burstOpen = false;
    const uint64_t samples = s.handedSamples() == 0 ? 0 : s.handedSamples() + paddingSamples;
    if (s.packetSamples > 0)
        s.closedPackets += (samples + s.packetSamples - 1) / s.packetSamples;
    // A burst late from its start still ends with what played after the
    // dropped packet, untimed.
    if (s.lateBurst != s.bursts)
        s.acks.push_back({s.bursts, s.burstTimed, s.nextTime - 1, s.closedPackets, std::nullopt});
    else if (s.burstLate && samples > 0)
        s.acks.push_back({s.bursts, false, s.nextTime - 1, s.closedPackets, std::nullopt});
}

void TransmitEvents::cut(uint64_t deviceNow)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!channel)
        return;
    collect(deviceNow);
    for (auto ack = s.acks.begin(); ack != s.acks.end();)
    {
        const bool played = ack->timed ? reached(deviceNow, ack->lastSample) : s.handedOver(*ack);
        if (played)
        {
            ++ack;
            continue;
        }
        s.underruns.push_back({ack->burst, deviceNow});
        ack = s.acks.erase(ack);
    }
    if (s.burstOpen && s.handedSamples() > 0 && !(s.supplyStopped() && s.lastBreak->underran))
    {
        s.underruns.push_back({s.bursts, deviceNow});
        s.lastBreak = State::SupplyBreak{s.sentOf(s.handedSamples()), std::nullopt, true};
    }
}

uint64_t TransmitEvents::State::sentOf(uint64_t samples) const
{
    // LimeSuite hands the board whole packets only (and a burst's last): the
    // samples of a packet still open have not left.
    return packetSamples > 0 ? samples - samples % packetSamples : samples;
}

uint64_t TransmitEvents::State::burstPlayStart() const
{
    // An untimed burst (and a late one, whose rest plays at once) cannot
    // have begun before its first packet left the host.
    return burstTimed && !burstLate ? burstStart : burstUnsentAt;
}

bool TransmitEvents::State::verdictIn(const PendingAck& ack, uint64_t receivedUpTo, uint64_t receiveInFlight) const
{
    // The board refuses a late packet only when it reaches it, and says so
    // in the receive packets it makes after: a burst whose packets left the
    // host FIFO after its time (a board that took nothing for a while) is
    // judged by those, not by its time. Packets the board made before the
    // last one left may still arrive after that, as many as the transfers
    // in flight then hold; and the transfer carrying the last packet begins
    // once LimeSuite has packed it, which a few packets' time covers. Both
    // are counted on the receive of the burst's own chip: the device time
    // the host reads is estimated from the first chip's packets, and on a
    // loaded host it lags the board by more than a few packets.
    constexpr uint64_t packingPackets = 4;
    return ack.receivedAtHanding && reached(receivedUpTo, ack.lastSample)
        && reached(receivedUpTo, *ack.receivedAtHanding + receiveInFlight + packingPackets * packetSamples);
}

uint64_t TransmitEvents::State::packetsIn() const
{
    return closedPackets + (burstOpen ? handedSamples() / packetSamples : 0);
}

uint64_t TransmitEvents::State::packetsOut() const
{
    return packetsIn() - fifoItems / packetSamples;
}

bool TransmitEvents::State::handedOver(const PendingAck& ack) const
{
    if (packetSamples == 0)
        return fifoItems == 0;
    return packetsOut() >= ack.packetsUpTo;
}

StreamMetadata TransmitEvents::take(uint64_t deviceNow, uint64_t receivedUpTo, uint64_t receiveInFlight)
{
    std::lock_guard<std::mutex> lock(mutex);
    StreamMetadata status;
    if (!channel)
        return status;
    collect(deviceNow);
    for (PendingAck& pending : s.acks)
        if (pending.timed && !pending.receivedAtHanding && s.handedOver(pending))
            pending.receivedAtHanding = receivedUpTo;
    // A timed burst's last sample plays at its time, if the board took its
    // packets in time; an untimed one's once the host FIFO has handed it
    // to the board.
    const PendingAck* ack = s.acks.empty() ? nullptr : &s.acks.front();
    const bool ackDue = ack
        && (ack->timed ? reached(deviceNow, ack->lastSample) && s.verdictIn(*ack, receivedUpTo, receiveInFlight)
                       : s.handedOver(*ack));
    // Events in the order of the bursts they belong to; within one burst
    // underrun, then late, then its end.
    const uint64_t none = ~uint64_t(0);
    const auto underrun = earliest(s.underruns);
    const auto late = earliest(s.lates);
    const uint64_t underrunAt = underrun != s.underruns.end() ? underrun->burst : none;
    const uint64_t lateAt = late != s.lates.end() ? late->burst : none;
    const uint64_t ackAt = ackDue ? ack->burst : none;
    const uint64_t first = std::min({underrunAt, lateAt, ackAt});
    // A later burst's event waits for an earlier burst's end to play, as
    // the board comes to a burst's first packet only after the end of the
    // one before.
    if (first == none || (ack && ack->burst < first))
        return status;
    status.hasTimestamp = true;
    if (underrunAt == first)
    {
        status.packetDropped = true;
        status.timestamp = underrun->time;
        s.underruns.erase(underrun);
    }
    else if (lateAt == first)
    {
        status.lateTimestamp = true;
        status.timestamp = late->time;
        s.lates.erase(late);
    }
    else
    {
        status.endOfBurst = true;
        status.timestamp = ack->timed ? ack->lastSample : deviceNow;
        s.acks.pop_front();
    }
    return status;
}

} // namespace lime_compat
