// The FPGA's transmit FIFO rules: when a packet plays, when it is late,
// and when the transfer that carried it counts as taken.

#include "virtual_board/transmit_queue.hpp"

#include <gtest/gtest.h>

namespace {

using virtual_board::LoopbackBuffer;
using virtual_board::TransmitPacket;
using virtual_board::TransmitQueue;
using virtual_board::packet::Iq;

TransmitPacket packet(int request, uint64_t arrival, bool timed, uint64_t timestamp, int16_t value,
                      size_t samples = 100)
{
    TransmitPacket p;
    p.request = request;
    p.arrival = arrival;
    p.timed = timed;
    p.timestamp = timestamp;
    p.samplesPerChannel = samples;
    p.samples[0].assign(samples, Iq{value, int16_t(-value)});
    return p;
}

int16_t playedAt(const LoopbackBuffer& loopback, uint64_t t)
{
    Iq s{};
    loopback.read(0, t, 1, &s);
    return s.i;
}

TEST(LinkTransmitQueue, PlaysEachPacketWhenItsTurnComes)
{
    TransmitQueue queue;
    LoopbackBuffer loopback;
    queue.push(packet(1, 0, true, 500, 11));   // waits for its time
    queue.push(packet(1, 0, true, 600, 12));   // contiguous: not late though it arrived early
    queue.push(packet(1, 0, false, 0, 13));    // untimed: right after the one before
    queue.push(packet(1, 0, true, 850, 14));   // reaches the head at 700: in time

    EXPECT_EQ(queue.advance(499, &loopback).played, 0u);
    EXPECT_EQ(*queue.nextEvent(), 500u);
    const auto progress = queue.advance(10000, &loopback);
    EXPECT_EQ(progress.played, 4u);
    EXPECT_EQ(progress.late, 0u);
    const std::pair<uint64_t, int16_t> expected[] = {{499, 0}, {500, 11}, {599, 11}, {600, 12},
                                                     {700, 13}, {799, 13}, {800, 0}, {850, 14}, {950, 0}};
    for (const auto& [t, value] : expected)
        EXPECT_EQ(playedAt(loopback, t), value) << "at " << t;
    EXPECT_FALSE(queue.nextEvent());
}

TEST(LinkTransmitQueue, TimedPacketReachingTheHeadAfterItsTimeIsDropped)
{
    TransmitQueue queue;
    LoopbackBuffer loopback;
    queue.push(packet(1, 300, true, 200, 21)); // handed over after its time
    queue.push(packet(1, 300, true, 400, 22)); // still in time
    const auto progress = queue.advance(1000, &loopback);
    EXPECT_EQ(progress.late, 1u);
    EXPECT_EQ(progress.played, 1u);
    EXPECT_EQ(playedAt(loopback, 250), 0);
    EXPECT_EQ(playedAt(loopback, 400), 22);
}

TEST(LinkTransmitQueue, TransferIsTakenOnceAllItsPacketsAreInsideTheFifo)
{
    TransmitQueue queue;
    for (size_t i = 0; i < TransmitQueue::fifoPackets; ++i)
        queue.push(packet(1, 0, true, 1000 + 100 * i, 1));
    queue.push(packet(2, 0, true, 1000 + 100 * TransmitQueue::fifoPackets, 2));
    EXPECT_TRUE(queue.accepted(1));
    EXPECT_FALSE(queue.accepted(2));
    queue.advance(1000, nullptr); // the first one plays, making room
    EXPECT_TRUE(queue.accepted(2));

    // Cancelling drops only what the FIFO had not taken.
    queue.push(packet(3, 0, true, 100000, 3));
    queue.dropNotAccepted();
    EXPECT_TRUE(queue.accepted(3));
    EXPECT_EQ(queue.advance(~uint64_t(0) >> 1, nullptr).played, TransmitQueue::fifoPackets);
}

// A writer sleeps until the bound: past the time its transfer is taken, the
// transfer would wait for nothing; back to back, it must be that very time,
// or the writer wakes packet by packet again.
TEST(LinkTransmitQueue, AcceptanceBoundIsNeverLaterThanTheTransferIsTaken)
{
    constexpr size_t window = TransmitQueue::fifoPackets;
    struct Shape
    {
        const char* name;
        bool timedEvery;   // every packet timed, 20 samples apart
        size_t latePacket; // this one timed and late on reaching the head (none: window + 4)
        bool tight;
    } shapes[] = {
        {"untimed back to back", false, window + 4, true},
        {"untimed, the last to leave first a late timed packet", false, 3, false},
        {"timed with gaps", true, window + 4, false},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        TransmitQueue queue;
        for (size_t i = 0; i < window + 4; ++i) {
            const bool late = i == shape.latePacket;
            queue.push(packet(i < window ? 1 : 2, 5, shape.timedEvery || late,
                              late ? 0 : 100 + 20 * i, 1, 10));
        }
        const auto bound = queue.acceptanceBound(2);
        ASSERT_TRUE(bound);
        EXPECT_FALSE(queue.acceptanceBound(1));
        uint64_t taken = 0;
        for (;; ++taken) {
            TransmitQueue copy = queue;
            copy.advance(taken, nullptr);
            if (copy.accepted(2))
                break;
        }
        EXPECT_LE(*bound, taken);
        if (shape.tight) {
            EXPECT_EQ(*bound, taken);
        }
    }
}

} // namespace
