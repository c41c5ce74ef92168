// What the link reports when things go wrong, as LimeSuite's streamer
// counts it: lost receive packets (counter jumps), late timed transmit
// packets (the receive header's flag), and a link that stalls, fails
// transfers or loses its board mid-stream.

#include "link_fixture.hpp"

namespace link_test {
namespace {

using Fmt = lime::StreamConfig::StreamDataFormat;
constexpr double rate = 2e6;
constexpr uint32_t timedFlag = 1, endBurstFlag = 2;

class LinkFaults : public testing::Test
{
protected:
    void SetUp() override
    {
        board.powerOn();
        board.setScenario({{{100.25e6, -30.0}}, -100.0, true, true});
        lime = std::make_unique<LimeBoard>(board, rate);
        rx = lime->stream(false, 0, Fmt::FMT_INT12, Fmt::FMT_INT12);
        rx->Start();
        readSamples<lime::complex16_t>(*rx, 4000);
        rx->GetInfo(); // its counts reset on each call
        link().resetCounters();
    }
    void TearDown() override
    {
        link().clearFaults();
        lime.reset();
        board.powerOn();
    }

    virtual_board::SampleLink& link() { return board.sampleLink(); }
    std::vector<lime::complex16_t> read(size_t n) { return readSamples<lime::complex16_t>(*rx, n); }

    // Keeps reading until the board has done what a test waits for, with a
    // generous bound for a loaded machine.
    template <typename Done>
    std::vector<lime::complex16_t> readUntil(Done done)
    {
        std::vector<lime::complex16_t> got;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!done() && std::chrono::steady_clock::now() < giveUp)
        {
            const auto chunk = read(1360);
            got.insert(got.end(), chunk.begin(), chunk.end());
        }
        return got;
    }

    // LimeSuite's dropped-packet count of `stream`, summed (GetInfo resets
    // it on each call) until the board has done what the test waits for and
    // then sent a few more transfers: the board fills a transfer only when
    // LimeSuite's thread is done with the one before, so by then LimeSuite
    // has parsed every packet the event touched.
    template <typename Done>
    int droppedOnceDone(lime::StreamChannel& stream, Done done)
    {
        int dropped = 0;
        const auto count = [&] {
            dropped += stream.GetInfo().droppedPackets;
            return done();
        };
        readUntil(count);
        const uint64_t sent = link().counters(0).receivePackets;
        readUntil([&] { return count() && link().counters(0).receivePackets >= sent + 8; });
        return dropped;
    }

    virtual_board::Board& board = virtual_board::oneChipBoard();
    std::unique_ptr<LimeBoard> lime;
    lime::StreamChannel* rx = nullptr;
};

TEST_F(LinkFaults, DroppedPacketsShowAsCounterJumps)
{
    link().dropReceivePackets(0, 3);
    EXPECT_EQ(droppedOnceDone(*rx, [&] { return link().counters(0).receivePacketsLost >= 3; }), 3);
    EXPECT_EQ(link().counters(0).receivePacketsLost, 3u);
}

TEST_F(LinkFaults, FailedReadsLoseTheirPackets)
{
    link().failReads(0, 2);
    const int dropped = droppedOnceDone(*rx, [&] { return link().counters(0).failedReads >= 2; });
    const auto counters = link().counters(0);
    EXPECT_EQ(counters.failedReads, 2u);
    EXPECT_GE(counters.receivePacketsLost, 2u);
    EXPECT_EQ(uint64_t(dropped), counters.receivePacketsLost);
}

// A host that does not read in time overflows the FPGA's FIFO: the oldest
// packets go, and the counter jumps over them.
TEST_F(LinkFaults, StalledLinkOverflowsTheFifo)
{
    link().setStalled(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    link().setStalled(false);
    const int dropped = droppedOnceDone(*rx, [&] { return link().counters(0).receiveOverflows > 0; });
    const auto counters = link().counters(0);
    EXPECT_GT(counters.receiveOverflows, 0u);
    EXPECT_EQ(uint64_t(dropped), counters.receivePacketsLost);
}

TEST_F(LinkFaults, LateTimedPacketIsDroppedAndFlaggedInTheReceiveHeader)
{
    lime::StreamChannel* tx = lime->stream(true, 0, Fmt::FMT_INT12, Fmt::FMT_INT12);
    tx->Start();
    std::vector<lime::complex16_t> burst(1360, lime::complex16_t{500, -500});
    lime::StreamChannel::Metadata meta{1000, timedFlag | endBurstFlag}; // long past
    ASSERT_EQ(tx->Write(burst.data(), uint32_t(burst.size()), &meta, 1000), int(burst.size()));
    const int flagged = droppedOnceDone(*tx, [&] { return link().counters(0).transmitPacketsLate > 0; });
    EXPECT_EQ(link().counters(0).transmitPacketsLate, 1u);
    EXPECT_EQ(flagged, 1) << "LimeSuite counts the flagged receive header";
    for (const auto& s : read(20000))
        ASSERT_TRUE(s.i == 0 && s.q == 0) << "a late packet must not play";
}

TEST_F(LinkFaults, FailedWriteNeverReachesTheFpga)
{
    lime::StreamChannel* tx = lime->stream(true, 0, Fmt::FMT_INT12, Fmt::FMT_INT12);
    tx->Start();
    link().failWrites(0, 1);
    uint64_t now = 0;
    read(1360);
    readSamples<lime::complex16_t>(*rx, 1, &now);
    std::vector<lime::complex16_t> burst(1360, lime::complex16_t{700, 700});
    lime::StreamChannel::Metadata meta{now + 20000, timedFlag | endBurstFlag};
    tx->Write(burst.data(), uint32_t(burst.size()), &meta, 1000);
    auto got = readUntil([&] { return link().counters(0).failedWrites > 0; });
    const auto more = read(60000); // past the time the burst was meant for
    got.insert(got.end(), more.begin(), more.end());
    EXPECT_EQ(link().counters(0).failedWrites, 1u);
    EXPECT_EQ(link().counters(0).transmitPackets, 0u);
    for (const auto& s : got)
        ASSERT_TRUE(s.i == 0 && s.q == 0);
}

// Unplugged mid-stream: reads run dry without a crash or a hang, stopping
// still works, and a replugged board streams again.
TEST_F(LinkFaults, UnpluggedBoardStopsTheStreamCleanly)
{
    link().setUnplugged(true);
    EXPECT_TRUE(link().unplugged());
    read(100000); // whatever LimeSuite still held
    std::vector<lime::complex16_t> buffer(1360);
    lime::StreamChannel::Metadata meta{};
    EXPECT_EQ(rx->Read(buffer.data(), uint32_t(buffer.size()), &meta, 200), 0);

    link().setUnplugged(false);
    EXPECT_EQ(read(4000).size(), 4000u);
    link().setUnplugged(true);
    EXPECT_EQ(rx->Stop(), 0);
    link().setUnplugged(false);
    rx->Start();
    EXPECT_EQ(read(4000).size(), 4000u);
}

} // namespace
} // namespace link_test
