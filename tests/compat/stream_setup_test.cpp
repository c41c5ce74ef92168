// Setting streams up while the chip streams: a set-up LimeSuite refuses
// after stopping the chip leaves the running streams running, and a side
// closed and opened again keeps every stream in the chip's one layout.

#include "compat_fixture.hpp"

namespace compat_test {
namespace {

class Setup : public ConnectionFixture
{
protected:
    size_t start(bool tx, size_t channel)
    {
        const size_t id = setup(streamConfig(tx, channel));
        EXPECT_EQ(connection->ControlStream(id, true), 0);
        return id;
    }

    // Reads `count` samples and says whether they came in a row, one per
    // tick, carrying the carrier at 250 kHz.
    void expectCarrierInARow(size_t id, size_t count)
    {
        StreamMetadata first;
        const Samples x = readSamples(*connection, id, count, &first);
        ASSERT_EQ(x.size(), count);
        EXPECT_NEAR(strongestFrequency(x, rate, 5e3), 250e3, 1.0);
        StreamMetadata next;
        Samples one(1);
        ASSERT_EQ(connection->ReadStream(id, one.data(), 1, 1000, next), 1);
        EXPECT_EQ(next.timestamp - first.timestamp, count) << "samples lost or doubled";
    }
};

// LimeSuite stops the chip to set up its unused side, then refuses a link
// format other than the running one: the stream running before goes on.
TEST_P(Setup, RefusedSetupOfTheOtherSideLeavesTheRunningStreamRunning)
{
    const size_t running = start(false, 0);
    readSamples(*connection, running, 2000);
    size_t refused = 0;
    EXPECT_NE(connection->SetupStream(refused,
                  streamConfig(true, 1, StreamConfig::FMT_INT16, StreamConfig::FMT_INT16)),
        0);
    EXPECT_EQ(connection->GetStreamSize(running), 1360u);
    // The restart loses what the board sampled while stopped: reported once.
    StreamMetadata meta;
    Samples x(1000);
    ASSERT_EQ(connection->ReadStream(running, x.data(), x.size(), 1000, meta), int(x.size()));
    EXPECT_TRUE(meta.packetDropped);
    expectCarrierInARow(running, 20000);
    EXPECT_EQ(connection->CloseStream(running), 0);
}

// The chip's threads start while both sides are in use; one side's stream
// closes and a receiver of the other side starts while the threads run:
// it gets its own side's samples, one per tick.
TEST_P(Setup, ReceiverStartedWhileTheThreadsRunKeepsTheirLayout)
{
    const size_t tx = start(true, 0);
    const size_t other = setup(streamConfig(false, 1));
    const Samples silence(2000);
    StreamMetadata untimed;
    ASSERT_EQ(connection->WriteStream(tx, silence.data(), silence.size(), 1000, untimed), int(silence.size()));
    EXPECT_EQ(connection->CloseStream(other), 0);
    const size_t rx = start(false, 0);
    EXPECT_EQ(connection->GetStreamSize(rx), 680u);
    expectCarrierInARow(rx, 20000);
    for (size_t id : {rx, tx})
        EXPECT_EQ(connection->CloseStream(id), 0);

    // Alone again, a receiver gets whole packets.
    const size_t alone = start(false, 0);
    EXPECT_EQ(connection->GetStreamSize(alone), 1360u);
    expectCarrierInARow(alone, 20000);
    EXPECT_EQ(connection->CloseStream(alone), 0);
}

INSTANTIATE_TEST_SUITE_P(Boards, Setup, testing::Values(BoardKind::oneChip, BoardKind::twoChip), boardKindName);

} // namespace
} // namespace compat_test
