// Transmitting through the connection: timed bursts in loopback, and the
// events a transmit stream reports.

#include "compat_fixture.hpp"

#include "virtual_board/sample_link.hpp"

#include <functional>

namespace compat_test {
namespace {

// Sends bursts of one constant level and judges them by what the receive streams hear in loopback
// and by the events the transmit stream reports. Bursts are timed on the device clock: a test
// reads the hardware time, schedules a burst 200 ms ahead, and advances the receiver to a chosen
// sample, so that the next read can be indexed against the burst. For events, the status is polled
// over a window after the writes and merged, so an expectation covers everything reported and not
// one poll. Receivers start before the transmitter, and each case closes its streams, since the
// next one sets up again on the same board.
const std::complex<float> burstLevel{0.5f, 0.25f};

class Transmit : public ConnectionFixture
{
protected:
    // The tests expect zero outside a burst, so the board is opened with the loopback scenario in
    // place of the fixture's own set-up.
    void SetUp() override { open(GetParam(), loopbackOnly()); }

    size_t start(bool tx, size_t channel)
    {
        const size_t id = setup(streamConfig(tx, channel));
        // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
        // returning the id cannot do.
        EXPECT_EQ(connection->ControlStream(id, true), 0);
        return id;
    }

    // A count of 0 sends no samples and only carries the end-of-burst flag. The result is
    // WriteStream's own; the event cases ignore it and judge by the reports.
    int write(size_t id, size_t count, bool endOfBurst, bool timed = false, uint64_t time = 0)
    {
        const Samples burst(count, burstLevel);
        StreamMetadata meta;
        meta.hasTimestamp = timed;
        meta.timestamp = time;
        meta.endOfBurst = endOfBurst;
        return connection->WriteStream(id, burst.data(), count, 1000, meta);
    }

    struct Seen
    {
        bool endOfBurst = false, lateTimestamp = false, packetDropped = false;
        // Counts the polls that said late, where the flags only say whether one did: a burst
        // reported late twice would otherwise pass.
        int lateReports = 0;
    };

    // Reads on until the next sample is the one at `time`.
    void readUpTo(size_t rx, uint64_t time)
    {
        Samples x(1000);
        StreamMetadata meta;
        ASSERT_EQ(connection->ReadStream(rx, x.data(), 1, 1000, meta), 1);
        // The single sample read above tells where the stream stands. From 5000 to a `time` of
        // 7500, `next` starts at 5001 and the reads are 1000, 1000 and 499. A `time` already past
        // reads nothing more, so callers must schedule far enough ahead.
        for (uint64_t next = meta.timestamp + 1; next < time;)
        {
            const size_t n = size_t(std::min<uint64_t>(time - next, x.size()));
            ASSERT_EQ(connection->ReadStream(rx, x.data(), n, 1000, meta), int(n));
            next += n;
        }
    }

    // Every event the stream reports within `seconds`, merged.
    Seen events(size_t id, double seconds)
    {
        Seen merged;
        // The window runs to its end even after an event is seen, so that repeated and unwanted
        // events are caught as well.
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end)
        {
            StreamMetadata status;
            // A poll that finds no event must return 0 too, as the case that writes nothing shows.
            EXPECT_EQ(connection->ReadStreamStatus(id, 100, status), 0);
            merged.endOfBurst |= status.endOfBurst;
            merged.lateTimestamp |= status.lateTimestamp;
            merged.lateReports += status.lateTimestamp ? 1 : 0;
            merged.packetDropped |= status.packetDropped;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return merged;
    }
};

static bool near(std::complex<float> a, std::complex<float> b)
{
    // The tolerance is far below the burst's magnitude of about 0.56, so no sample can pass for
    // both burst and silence.
    return std::abs(a - b) < 0.01f;
}

// A timed burst is received from exactly its timestamp to exactly its last
// sample, on the time the device was set to.
TEST_P(Transmit, TimedBurstInLoopbackLandsAtItsTimestamp)
{
    connection->SetHardwareTimestamp(1000000000);
    for (size_t channel = 0; channel < channelCount(); ++channel)
    {
        const size_t rx = start(false, channel);
        const size_t tx = start(true, channel);
        readSamples(*connection, rx, 1000);

        // The 200 ms lead lets the write reach the board before the burst is due, and leaves the
        // receiver still short of the start when it is read up to there.
        const uint64_t at = connection->GetHardwareTimestamp() + uint64_t(0.2 * rate);
        constexpr size_t length = 3000;
        ASSERT_EQ(write(tx, length, true, true, at), int(length));

        constexpr size_t before = 100;
        readUpTo(rx, at - before);
        StreamMetadata meta;
        // Silence fills indexes 0 to 99, the burst 100 to 3099 and silence 3100 to 3199. The
        // checks look at both sides of each edge, so a shift by one sample fails.
        Samples x(before + length + before);
        ASSERT_EQ(connection->ReadStream(rx, x.data(), x.size(), 1000, meta), int(x.size()));
        // Guards the indexes below: samples lost on the way here would move the burst within `x`.
        ASSERT_EQ(meta.timestamp, at - before);
        EXPECT_TRUE(near(x[before - 1], 0)) << "channel " << channel << ": " << x[before - 1];
        EXPECT_TRUE(near(x[before], burstLevel)) << "channel " << channel << ": " << x[before];
        EXPECT_TRUE(near(x[before + length - 1], burstLevel)) << "channel " << channel;
        EXPECT_TRUE(near(x[before + length], 0)) << "channel " << channel << ": " << x[before + length];
        EXPECT_TRUE(events(tx, 0.1).endOfBurst);

        EXPECT_EQ(connection->CloseStream(tx), 0);
        EXPECT_EQ(connection->CloseStream(rx), 0);
    }
}

// A transmitter set up while the chip already streams both sides gets the
// chip's running packet layout: its samples arrive whole.
TEST_P(Transmit, TransmitterSetUpWhileTheChipStreams)
{
    const size_t rx0 = start(false, 0);
    const size_t rx1 = start(false, 1);
    readSamples(*connection, rx0, 1000);
    const size_t tx = start(true, 0);
    // Two receiving sides split the 1360 samples of a packet, and the new transmitter must take
    // the same half.
    EXPECT_EQ(connection->GetStreamSize(tx), 680u);

    const uint64_t at = connection->GetHardwareTimestamp() + uint64_t(0.2 * rate);
    constexpr size_t length = 20 * 680;
    ASSERT_EQ(write(tx, length, true, true, at), int(length));
    readUpTo(rx0, at);
    StreamMetadata meta;
    Samples x(length + 10);
    ASSERT_EQ(connection->ReadStream(rx0, x.data(), x.size(), 1000, meta), int(x.size()));
    // Counting matches makes a failure show how much of the burst arrived, in place of one message
    // per bad sample.
    size_t whole = 0;
    for (size_t n = 0; n < length; ++n)
        whole += near(x[n], burstLevel) ? 1 : 0;
    EXPECT_EQ(whole, length);
    EXPECT_TRUE(near(x[length], 0));
    for (size_t id : {tx, rx1, rx0})
        EXPECT_EQ(connection->CloseStream(id), 0);
}

// Each event a transmit stream can report, alone.
TEST_P(Transmit, EachEventIsReported)
{
    struct Case
    {
        const char* what;
        bool withReceiver;
        std::function<void(size_t tx)> act;
        bool endOfBurst, late, underrun;
    };
    // A packet holds 1360 samples here. A late burst of 1000 is dropped whole, so no end of burst
    // follows; of 2000, the last 640 still play and report their end.
    const Case cases[] = {
        {"burst ends", true, [this](size_t tx) { write(tx, 2000, true); }, true, false, false},
        {"zero-length end of burst", true,
            [this](size_t tx) {
                write(tx, 2000, false);
                write(tx, 0, true);
            },
            true, false, false},
        // Late when written, the first packet (1360 samples) is dropped and
        // the rest of the burst plays and ends.
        {"late when written, receiving", true,
            [this](size_t tx) {
                write(tx, 1000, true, true, connection->GetHardwareTimestamp() - uint64_t(0.2 * rate));
            },
            false, true, false},
        {"late when written, transmit only", false,
            [this](size_t tx) {
                write(tx, 1000, true, true, connection->GetHardwareTimestamp() - uint64_t(0.2 * rate));
            },
            false, true, false},
        {"late when written, longer than a packet", true,
            [this](size_t tx) {
                write(tx, 2000, true, true, connection->GetHardwareTimestamp() - uint64_t(0.2 * rate));
            },
            true, true, false},
        {"late on its way, board reports", true,
            [this](size_t tx) {
                // Queued behind a burst of 100 ms of samples, a burst due
                // in 4 ms reaches the board late.
                write(tx, size_t(0.1 * rate), true);
                // Still in the future when written, so it is not late at that point; the 100 ms
                // queued ahead of it make it so.
                write(tx, 2000, true, true, connection->GetHardwareTimestamp() + uint64_t(0.004 * rate));
            },
            true, true, false},
        {"underrun inside a burst", true,
            [this](size_t tx) {
                // The burst is left open, so the pause starves it. The case after this one pauses
                // as long but ends its burst first, which makes the gap a legitimate one.
                write(tx, 2000, false);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            },
            false, false, true},
        {"no underrun between bursts", true,
            [this](size_t tx) {
                write(tx, 2000, true);
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            },
            true, false, false},
        {"nothing written", true, [](size_t) {}, false, false, false},
    };
    for (const Case& c : cases)
    {
        // 0 stands for no receiver, so the `if (rx)` checks rely on stream ids being nonzero.
        const size_t rx = c.withReceiver ? start(false, 0) : 0;
        const size_t tx = start(true, 0);
        if (rx)
            readSamples(*connection, rx, 1000);
        c.act(tx);
        // Polling starts only after `act` returns, so an event raised during its 300 ms pause must
        // still be waiting to be read.
        const Seen seen = events(tx, 0.4);
        EXPECT_EQ(seen.endOfBurst, c.endOfBurst) << c.what;
        EXPECT_EQ(seen.lateTimestamp, c.late) << c.what;
        if (c.late)
        {
            EXPECT_EQ(seen.lateReports, 1) << c.what << ": one late burst, one report";
        }
        // A transmit stream reports an underrun through packetDropped.
        EXPECT_EQ(seen.packetDropped, c.underrun) << c.what;
        EXPECT_EQ(connection->CloseStream(tx), 0);
        if (rx)
        {
            EXPECT_EQ(connection->CloseStream(rx), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, Transmit, testing::Values(BoardKind::oneChip, BoardKind::twoChip), boardKindName);

} // namespace
} // namespace compat_test
