#pragma once
// What a transmit stream reports through ReadStreamStatus, derived from what
// LimeSuite 22.09 gives: StreamChannel::GetInfo, whose counters restart at
// each call, counts FIFO underflows every 100 ms the FIFO stays empty (also
// between bursts) and late packets the board refused; it knows nothing of
// bursts. This record follows the bursts the host writes, folds the counters
// in, and keeps each event until a status read reports it: one event per
// read, underrun before late before a burst's end, so none hides another.
// All times are device times.

#include "limesuite_compat/connection.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace lime {
class StreamChannel;
}

namespace lime_compat {

class TransmitEvents
{
public:
    // The stream was set up or (re)started: its FIFO is empty.
    void reset(lime::StreamChannel* channel);

    // The flags and time a write inside a burst goes with. A B210 looks at
    // a packet's time only when a burst begins: later times are ignored,
    // and the samples follow the burst's own without a gap. So a write in
    // an open burst carries the burst's next sample time when the burst is
    // timed, and no time when it is not. LimeSuite's FIFO gives a packet
    // the flags and time of the last write that touched it, so until a
    // timed burst's first packet is complete every write carries its time
    // (an untimed write completing it would make the burst play at once).
    // `stampsReported`: LimeSuite's transmit status reports the counters of
    // this side's packets (see untimedStamp).
    StreamMetadata continuing(const StreamMetadata& metadata, size_t packetSamples, bool stampsReported);
    // The counter an untimed write goes with. The board ignores it, and
    // LimeSuite's status reports the last sample counter of each transfer
    // it sends: stamped with their place in the FIFO, the packets say which
    // of them have gone to the board. LimeSuite's thread keeps the packets
    // it takes in a transfer until the transfer is full, the burst ends, or
    // one pass found every side without a packet, so a packet gone from the
    // FIFO may not have left the host.
    uint64_t untimedStamp();

    // What the library's metadata for a write about to be made holds: a
    // timed write's `rawTimestamp` or an untimed one's stamp (as
    // untimedStamp), and the flags. `lateNow`: the write is timed and its
    // time has already passed.
    struct LibraryWrite
    {
        uint64_t counter;
        uint32_t flags;
    };
    LibraryWrite beginWrite(const StreamMetadata& metadata, uint64_t rawTimestamp, bool lateNow, uint64_t deviceNow);
    // Samples still to drop of the open burst, which was late from its first
    // write: as a B210 drops the late packet, its first packet is taken and
    // never reaches LimeSuite (which would hand it to a board that refuses
    // it, and whose late flag would then be taken for a later burst's); the
    // rest goes untimed and plays at once.
    size_t dropping();
    // Nothing of the open burst reached LimeSuite: there is no packet to close.
    bool allDropped();
    void endWrite(const StreamMetadata& metadata, size_t taken, size_t asked, uint64_t deviceNow);

    // A zero-length end of burst: the packet LimeSuite holds open must be
    // closed by a write of one padding sample with these flags and time.
    struct Closing
    {
        bool needed;
        uint32_t flags;
        uint64_t time;
    };
    Closing closeBurst();
    void burstClosed(uint64_t deviceNow);

    bool inBurst();
    // Before a write: whether it follows a pause of the host long enough for
    // LimeSuite's thread to have found the open burst's FIFO empty (its wait
    // needs 100 ms without a write). Such a write may end a stop of the
    // burst's supply, and brings the device time it came at.
    bool followsPause();
    // LimeSuite found the FIFO of the open burst empty and nothing was
    // written since: the next write must bring the device time, by which it
    // may have come too late.
    bool supplyStopped();

    // LimeSuite's transmit thread pairs the packets of a chip's two sides,
    // taking side A's then side B's, and waits up to 100 ms on each empty
    // FIFO in turn. Once it has found side A empty (idle, or inside a burst
    // the host paused), it may be waiting on side B when A's next packet
    // comes: B's packet would go with stale samples for A, and the sides
    // would stay one packet apart. So side B completes the packet that
    // pairs with A's next one only once A's has been taken.
    //
    // Side A: bumped whenever a packet B must follow begins, at a burst's
    // first write and at the first write after the thread found the FIFO
    // empty inside a burst. The counter lives as long as the slot and only
    // grows, so side B may read it without holding side A's stream.
    uint64_t pairingsBegun() const { return pairings.load(std::memory_order_acquire); }
    // Side A: that packet waits in the FIFO.
    bool pairingPacketWaiting(uint64_t deviceNow);
    // Side A: the pairing last begun followed a pause of the host alone,
    // and LimeSuite's counters have not shown that its thread found the
    // FIFO empty: the thread took the packet as it came, and side B's wait
    // for it stopped no supply.
    bool pairingIsAGuess();
    // Side B: its packet followed side A's after a wait on an empty FIFO.
    void resumedAfterPairing(uint64_t deviceNow);
    // Side A's last burst: when it began, and the latest device time at
    // which the board had none of it.
    struct PlayBound
    {
        bool known = false;
        uint64_t begunAt = 0;
        uint64_t unsentAt = 0;
    };
    PlayBound playBound();
    // Side B: its packets go to the board in the transfers of the side-A
    // packets they pair with, so the board had none of its open burst while
    // it had none of side A's burst begun no later. Side B's own packets'
    // counters are not reported.
    void followPlayOf(const PlayBound& sideA);
    // Side B: samples it may still write before its current packet (of the
    // open burst, or the one its next write begins) is complete; 0 while
    // the burst's first packet is being dropped.
    size_t packetLeft(size_t packetSamples);
    // Side B, its first packet held back until now: the empty FIFO LimeSuite
    // found meanwhile was no underrun. Returns the samples in the FIFO.
    size_t heldBack(uint64_t deviceNow);
    // Samples in LimeSuite's FIFO, in whole packets.
    size_t queued(uint64_t deviceNow);
    // A burst was written and ended, and its samples may still be on their
    // way: in the host FIFO, in transfers LimeSuite has not seen the board
    // take (its thread has not yet polled the empty FIFO for 100 ms), or
    // timed for later.
    bool endedBurstsPending(uint64_t deviceNow);

    // LimeSuite is about to stop the chip's streaming and empty this FIFO
    // when it starts again: a burst whose last sample has not played never
    // will, and is reported as an underrun instead of acknowledged; so is
    // the open burst, whose queued samples go.
    void cut(uint64_t deviceNow);

    // Reports and forgets the first event due. `receivedUpTo`: the device
    // time up to which the board's receive packets, which carry its late
    // flags, have arrived (the device time when the chip does not receive):
    // a timed burst is acknowledged only once the board could have said it
    // was late. `receiveInFlight`: the samples of the receive packets the
    // board may have made before any moment and the host not yet seen.
    StreamMetadata take(uint64_t deviceNow, uint64_t receivedUpTo, uint64_t receiveInFlight);

private:
    // A look at LimeSuite's counters. Side B's look while it is held back
    // for side A sees the FIFO empty for that wait, which stops no supply.
    enum class Look
    {
        judging,
        heldBack
    };
    void collect(uint64_t deviceNow, Look look = Look::judging);
    // LimeSuite's thread found the FIFO of the open burst, which has begun,
    // empty.
    void foundEmpty(uint64_t deviceNow);
    // A sign of a stop in the open burst's supply: it came after the board
    // was sent `sentBefore` of the burst's samples, and the supply came back
    // at `backAt` (none: it has not yet). The record of that stop takes it,
    // and judges it by the device time it came back, or now.
    void supplyBreak(uint64_t sentBefore, std::optional<uint64_t> backAt, uint64_t deviceNow);
    void reportLate(uint64_t burst, uint64_t time);
    void finishBurst(uint64_t deviceNow, size_t paddingSamples);

    void beginPairing();
    // Side A: the pairing packet has left the FIFO, as the last look found it.
    bool pairingPacketTaken() const;
    // The transfer with the last burst's first packet has left the host, as
    // the last sample counter LimeSuite reports sent says; none when the
    // counters cannot tell.
    std::optional<bool> firstTransferGone(uint64_t lastSent) const;
    // untimedStamp, under the lock.
    uint64_t placeInFifo() const;

    std::mutex mutex;
    lime::StreamChannel* channel = nullptr;
    std::atomic<uint64_t> pairings{0};
    // Packets given to the FIFO before its last reset: stamps go on
    // counting across resets, so a counter LimeSuite still reports from
    // before one is never taken for a packet of the new run.
    uint64_t packetBase = 0;
    // The last sample counter LimeSuite reported sent when the FIFO was
    // reset: of an earlier run, or, before the chip's first transfer, never
    // set (LimeSuite leaves it as it found the memory).
    uint64_t sentBeforeReset = 0;

    // A burst whose end was written, waiting for its last sample to play.
    struct PendingAck
    {
        uint64_t burst;
        bool timed;
        uint64_t lastSample;
        uint64_t packetsUpTo; // FIFO packets written up to its end
        // A timed one: how far the chip's receive had come when its last
        // packet was first seen gone from the host FIFO.
        std::optional<uint64_t> receivedAtHanding;
    };
    struct Event
    {
        uint64_t burst;
        uint64_t time;
    };
    struct State
    {
        size_t fifoItems = 0;

        bool burstOpen = false;
        bool burstTimed = false;
        uint64_t burstStart = 0;
        uint64_t burstBegunAt = 0; // its first write's device time
        // The latest device time at which the board had none of it yet: its
        // first write's, or a later look's that found its first packet,
        // complete, still in LimeSuite's FIFO (A's waiting out the thread's
        // wait on B) or in a transfer the thread has not sent, or held
        // back by side B for side A's. Kept once the burst has ended, for
        // side B to follow.
        uint64_t burstUnsentAt = 0;
        uint64_t burstFirstPacket = 0; // counted as packetsIn
        uint64_t burstWritten = 0; // samples of the open burst taken so far
        bool burstLate = false;    // late from its first write
        size_t dropLeft = 0;       // of its first packet, still to drop
        uint64_t burstDropped = 0; // samples dropped of it
        uint64_t handedSamples() const { return burstWritten - burstDropped; }
        // LimeSuite's FIFO counts whole packets, and every burst begins a
        // packet: an untimed burst has left the FIFO once the packets taken
        // out reach those written up to its end.
        size_t packetSamples = 0;
        bool stampsReported = false;
        uint64_t closedPackets = 0; // of the bursts ended so far
        bool wrote = false;        // since the stream started
        bool idleSinceWrite = false; // LimeSuite's thread found the FIFO empty after the last write
        bool lastWriteTimed = false;
        uint64_t nextTime = 0; // of the sample after the last one written

        std::deque<PendingAck> acks;
        uint64_t bursts = 0;    // begun so far
        uint64_t lateBurst = 0; // the last one reported late
        // Events not yet reported, each of its own burst: several late
        // bursts or underruns may come before one status read.
        std::deque<Event> lates;
        std::deque<Event> underruns;

        // A stop of the open burst's supply: LimeSuite's thread found its
        // FIFO empty. However it was seen (a look while the host paused, a
        // wait that ran out as the write ending it came, the pairing packet
        // taken, side B's packet following), it is one record, and one
        // underrun at most.
        struct SupplyBreak
        {
            uint64_t sentBefore = 0;        // of the burst's samples, those the board was sent before it
            std::optional<uint64_t> backAt; // the device time the supply came back; none while stopped
            bool underran = false;          // reported as an underrun
        };
        std::optional<SupplyBreak> lastBreak; // of the open burst
        bool supplyStopped() const { return burstOpen && lastBreak && !lastBreak->backAt; }
        // The last write that handed samples over (or the burst's begin), in
        // host time as LimeSuite's wait runs: less than that wait after it,
        // the thread cannot have found a new stop.
        std::chrono::steady_clock::time_point lastHandedAt;
        bool writeFollowsPause = false; // the coming write, as followsPause() found
        // The last write after a pause of the host (or the burst's begin):
        // the open burst's samples handed before it, and its device time.
        uint64_t handedBeforeResume = 0;
        uint64_t resumedAt = 0;
        bool emptyInBurst = false; // LimeSuite's thread found the open burst's FIFO empty; nothing handed over since
        // The earliest device time at which the board can have begun to
        // play the open burst.
        uint64_t burstPlayStart() const;
        // Of the open burst's first `samples`, those that can have left the FIFO.
        uint64_t sentOf(uint64_t samples) const;
        uint64_t pairingPacket = 0; // the packet side B must follow, counted as packetsIn
        // When the pairing packet resumes the burst after a stop: the burst's
        // samples handed before it.
        std::optional<uint64_t> pairingResumesAfter;
        // The pairing was begun on a pause of the host alone (see endWrite).
        bool pairingGuessed = false;
        // Packets LimeSuite's FIFO has been given since the stream started,
        // and those its thread has taken out, as the last look found.
        uint64_t packetsIn() const;
        uint64_t packetsOut() const;
        bool handedOver(const PendingAck& ack) const;
        // The board's receive packets have come far enough to have said
        // whether it refused the timed burst as late.
        bool verdictIn(const PendingAck& ack, uint64_t receivedUpTo, uint64_t receiveInFlight) const;
    } s;
};

} // namespace lime_compat
