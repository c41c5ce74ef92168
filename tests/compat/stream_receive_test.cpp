// Receiving through the connection: packet sizes, timestamps, the carrier
// of the virtual antenna, timed receive, lost samples and a board gone.

#include "compat_fixture.hpp"

#include "virtual_board/sample_link.hpp"

#include <algorithm>
#include <cstdint>

namespace compat_test {
namespace {

class Receive : public ConnectionFixture
{
protected:
    size_t startReceiver(size_t channel, size_t bufferLength = 0)
    {
        StreamConfig config = streamConfig(false, channel);
        config.bufferLength = bufferLength;
        const size_t id = setup(config);
        EXPECT_EQ(connection->ControlStream(id, true), 0);
        return id;
    }
};

// One packet's samples per channel: the sides of a chip that streams use,
// in either direction, share each packet.
TEST_P(Receive, StreamSizeIsOnePacketShared)
{
    struct Case
    {
        const char* what;
        std::vector<StreamConfig> streams;
        size_t expected;
    };
    using F = StreamConfig;
    const Case cases[] = {
        {"one receiver, 12-bit", {streamConfig(false, 0)}, 1360},
        {"side B alone", {streamConfig(false, 1)}, 1360},
        {"both sides receive", {streamConfig(false, 0), streamConfig(false, 1)}, 680},
        {"receive A, transmit B", {streamConfig(false, 0), streamConfig(true, 1)}, 680},
        {"both directions of A", {streamConfig(false, 0), streamConfig(true, 0)}, 1360},
        {"16-bit link", {streamConfig(false, 0, F::FMT_INT16, F::FMT_INT16)}, 1020},
        {"16-bit link, both sides",
            {streamConfig(false, 0, F::FMT_INT16, F::FMT_INT16), streamConfig(false, 1, F::FMT_INT16, F::FMT_INT16)},
            510},
    };
    for (const Case& c : cases)
    {
        std::vector<size_t> ids;
        for (const StreamConfig& config : c.streams)
            ids.push_back(setup(config));
        for (size_t id : ids)
            EXPECT_EQ(connection->GetStreamSize(id), c.expected) << c.what;
        for (size_t id : ids)
            EXPECT_EQ(connection->CloseStream(id), 0);
    }
}

// Paced, the device time follows the wall clock at the receive rate, and the
// timestamps of consecutive reads join without a gap.
TEST_P(Receive, TimestampsCountSamplesAtTheReceiveRate)
{
    for (size_t channel = 0; channel < channelCount(); ++channel)
    {
        const size_t id = startReceiver(channel);
        StreamMetadata first, second;
        Samples x = readSamples(*connection, id, 1000, &first);
        ASSERT_EQ(x.size(), 1000u);
        const auto wallStart = std::chrono::steady_clock::now();
        const uint64_t timeStart = connection->GetHardwareTimestamp();
        readSamples(*connection, id, 1000, &second);
        EXPECT_TRUE(first.hasTimestamp && second.hasTimestamp);
        EXPECT_EQ(second.timestamp, first.timestamp + 1000) << "channel " << channel;
        EXPECT_FALSE(second.packetDropped);

        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        readSamples(*connection, id, 20000);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
        const double ticks = double(connection->GetHardwareTimestamp() - timeStart);
        EXPECT_NEAR(ticks / (seconds * rate), 1.0, 0.25) << "channel " << channel;
        EXPECT_EQ(connection->CloseStream(id), 0);
    }
}

TEST_P(Receive, DefaultCarrierAt250kHzFollowsSynthesizerAndNco)
{
    struct Case
    {
        const char* what;
        double sxHz;
        double ncoHz; // 0: bypassed
        double expectedHz;
    };
    const Case cases[] = {
        {"tuned to 100 MHz", 100e6, 0, 250e3},
        {"SXR up 100 kHz", 100.1e6, 0, 150e3},
        {"SXR down 200 kHz", 99.8e6, 0, 450e3},
        {"NCO +300 kHz", 100e6, 300e3, 550e3},
        {"NCO -150 kHz", 100e6, -150e3, 100e3},
    };
    const size_t channel = channelCount() - 1; // the last chip's side B
    lime::LMS7002M& chip = *connection->GetChip(channel / 2);
    for (const Case& c : cases)
    {
        selectSide(chip, channel);
        chip.SetFrequencySX(false, c.sxHz);
        chip.Modify_SPI_Reg_bits(LMS7param(CMIX_BYP_RXTSP), c.ncoHz == 0 ? 1 : 0);
        chip.Modify_SPI_Reg_bits(LMS7param(CMIX_GAIN_RXTSP), c.ncoHz == 0 ? 0 : 1);
        if (c.ncoHz != 0)
        {
            chip.SetNCOFrequency(false, 0, std::fabs(c.ncoHz));
            chip.Modify_SPI_Reg_bits(LMS7param(SEL_RX), 0);
            chip.Modify_SPI_Reg_bits(LMS7param(MODE_RX), 0);
            // With the chip's MASK at 1, LimeSuite mixes down for negative offsets.
            chip.Modify_SPI_Reg_bits(LMS7param(CMIX_SC_RXTSP), c.ncoHz < 0 ? 1 : 0);
        }
        const size_t id = startReceiver(channel);
        readSamples(*connection, id, 4096); // what was in flight before
        const Samples x = readSamples(*connection, id, 5000);
        ASSERT_EQ(x.size(), 5000u);
        EXPECT_NEAR(strongestFrequency(x, rate, 2.5e3), c.expectedHz, 1.0) << c.what;
        EXPECT_EQ(connection->CloseStream(id), 0);
    }
}

// Samples that never reach the host show as a dropped packet on the read
// that comes after the gap, whether the board lost them or the host FIFO
// overflowed; a fresh start is no gap.
TEST_P(Receive, LostSamplesAreReportedAsDroppedPackets)
{
    {
        const size_t id = startReceiver(0);
        StreamMetadata meta;
        readSamples(*connection, id, 2000, &meta);
        board->sampleLink().dropReceivePackets(0, 3);
        bool dropped = false;
        for (int i = 0; i < 40 && !dropped; ++i)
        {
            Samples x(1360);
            dropped = connection->ReadStream(id, x.data(), x.size(), 1000, meta) > 0 && meta.packetDropped;
        }
        EXPECT_TRUE(dropped) << "board dropped packets";
        EXPECT_EQ(connection->CloseStream(id), 0);
    }
    {
        const size_t id = startReceiver(0, 4 * 1360); // the smallest FIFO LimeSuite makes
        StreamMetadata meta;
        readSamples(*connection, id, 100, &meta);
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // ~90 packets arrive
        Samples x(5000);
        ASSERT_GT(connection->ReadStream(id, x.data(), x.size(), 1000, meta), 0);
        EXPECT_TRUE(meta.packetDropped) << "host FIFO overflowed";

        ASSERT_EQ(connection->ControlStream(id, false), 0);
        ASSERT_EQ(connection->ControlStream(id, true), 0);
        readSamples(*connection, id, 100, &meta);
        EXPECT_FALSE(meta.packetDropped) << "restart";
        EXPECT_EQ(connection->CloseStream(id), 0);
    }
}

// LimeSuite's read waits out its whole timeout for a board that has gone;
// the layer's read hands over what the FIFO still held, then fails within
// one check slice, however long the caller would wait.
TEST_P(Receive, ReadFromABoardGoneFailsWithinASliceOfItsTimeout)
{
    const size_t id = startReceiver(0);
    StreamMetadata meta;
    readSamples(*connection, id, 2000, &meta);
    board->sampleLink().setUnplugged(true);
    Samples x(1360);
    int got = 1;
    for (int i = 0; i < 100000 && got > 0; ++i)
        got = connection->ReadStream(id, x.data(), x.size(), 1000, meta); // what was buffered
    const auto start = std::chrono::steady_clock::now();
    const int gone = connection->ReadStream(id, x.data(), x.size(), 100000000, meta);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    board->sampleLink().setUnplugged(false);
    EXPECT_EQ(got, -1);
    EXPECT_EQ(gone, -1);
    EXPECT_LT(seconds, 0.2);
    EXPECT_EQ(connection->CloseStream(id), 0);
}

// Both sides of a chip stream together, each at its own samples.
TEST_P(Receive, BothSidesOfEveryChipAtOnce)
{
    std::vector<size_t> ids;
    for (size_t channel = 0; channel < channelCount(); ++channel)
        ids.push_back(setup(streamConfig(false, channel)));
    for (size_t id : ids)
        ASSERT_EQ(connection->ControlStream(id, true), 0);
    for (size_t id : ids)
        EXPECT_EQ(connection->GetStreamSize(id), 680u);
    for (size_t id : ids)
    {
        const Samples x = readSamples(*connection, id, 3000);
        ASSERT_EQ(x.size(), 3000u);
        EXPECT_NEAR(strongestFrequency(x, rate, 5e3), 250e3, 1.0);
    }
    // One device time: the newest samples of every stream, drained, lag the
    // device time by about the same. (Lags, not timestamps, are compared:
    // the streams are drained one after another, later ones later.) Each
    // stream's lag is its least over a few looks, since a host that runs
    // the test late between the read and the time adds to one look only.
    std::vector<int64_t> lags;
    for (size_t id : ids)
    {
        int64_t least = INT64_MAX;
        for (int look = 0; look < 5; ++look)
        {
            Samples x(20000);
            StreamMetadata meta;
            while (connection->ReadStream(id, x.data(), x.size(), 0, meta) == int(x.size()))
                ;
            readSamples(*connection, id, 100, &meta);
            least = std::min(least, int64_t(connection->GetHardwareTimestamp() - meta.timestamp));
        }
        lags.push_back(least);
    }
    for (int64_t lag : lags)
        EXPECT_LT(std::llabs(lag - lags.front()), 20000);
}

// LimeSuite stops a chip's streaming to set up its other side; the stream
// already running goes on delivering, in the new packet layout.
TEST_P(Receive, RunningStreamSurvivesSetupOfTheOtherSide)
{
    const size_t running = startReceiver(0);
    StreamMetadata before, after;
    readSamples(*connection, running, 2000, &before);
    const size_t other = setup(streamConfig(true, 1));
    EXPECT_EQ(connection->GetStreamSize(running), 680u);
    const Samples x = readSamples(*connection, running, 5000, &after);
    ASSERT_EQ(x.size(), 5000u);
    EXPECT_NEAR(strongestFrequency(x, rate, 5e3), 250e3, 1.0);
    // The device time goes on across the restart.
    EXPECT_GT(int64_t(after.timestamp - before.timestamp), 2000);
    EXPECT_LT(int64_t(after.timestamp - before.timestamp), int64_t(rate));

    // Closing the other side keeps LimeSuite's layout: still half a packet.
    EXPECT_EQ(connection->CloseStream(other), 0);
    EXPECT_EQ(connection->GetStreamSize(running), 680u);
    EXPECT_EQ(readSamples(*connection, running, 3000).size(), 3000u);
}

INSTANTIATE_TEST_SUITE_P(Boards, Receive, testing::Values(BoardKind::oneChip, BoardKind::twoChip), boardKindName);

} // namespace
} // namespace compat_test
