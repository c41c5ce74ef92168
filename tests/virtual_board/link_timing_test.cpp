// Hardware time on the link: the sample counter follows wall-clock time at
// the interface rate when paced, races when unpaced, and restarts at 0 on
// the FPGA's timestamp reset.

#include "link_fixture.hpp"

#include "virtual_board/synth_math.hpp"

#include <FPGA_common.h>

namespace link_test {
namespace {

using Fmt = lime::StreamConfig::StreamDataFormat;
using std::chrono::steady_clock;
constexpr double rate = 2e6;

class LinkTiming : public testing::Test
{
protected:
    void SetUp() override { board.powerOn(); }
    void TearDown() override
    {
        lime.reset();
        board.powerOn();
    }

    lime::StreamChannel* startReceiver(bool paced)
    {
        board.setScenario({{{100.25e6, -30.0}}, -100.0, false, paced});
        lime = std::make_unique<LimeBoard>(board, rate);
        lime::StreamChannel* rx = lime->stream(false, 0, Fmt::FMT_INT12, Fmt::FMT_INT12);
        rx->Start();
        return rx;
    }

    // Samples the counter moved per second of wall-clock time, while the
    // host keeps reading.
    double measuredRate(lime::StreamChannel& rx, std::chrono::milliseconds span)
    {
        std::vector<lime::complex16_t> buffer(1360);
        lime::StreamChannel::Metadata meta{};
        const uint64_t before = board.sampleLink().sampleCounter(0);
        const auto start = steady_clock::now();
        while (steady_clock::now() - start < span)
            rx.Read(buffer.data(), uint32_t(buffer.size()), &meta, 100);
        const uint64_t after = board.sampleLink().sampleCounter(0);
        return double(after - before) / std::chrono::duration<double>(steady_clock::now() - start).count();
    }

    virtual_board::Board& board = virtual_board::oneChipBoard();
    std::unique_ptr<LimeBoard> lime;
};

TEST_F(LinkTiming, PacedCounterFollowsWallClockAtTheSampleRate)
{
    lime::StreamChannel* rx = startReceiver(true);
    const double measured = measuredRate(*rx, std::chrono::milliseconds(300));
    EXPECT_GT(measured, 0.7 * rate);
    EXPECT_LT(measured, 1.3 * rate);
    // Nothing was lost while the host kept up.
    EXPECT_EQ(rx->GetInfo().droppedPackets, 0);
}

// The interface clock (MCLK2) paces the counter, whatever one side's
// decimation says: a device that set up only side B must not see time race.
TEST_F(LinkTiming, PacedCounterFollowsTheInterfaceClockNotOneSidesDecimation)
{
    lime::StreamChannel* rx = startReceiver(true);
    lime::LMS7002M& chip = lime->chip(0);
    chip.SetActiveChannel(lime::LMS7002M::ChA);
    ASSERT_EQ(chip.Modify_SPI_Reg_bits(LMS7param(HBD_OVR_RXTSP), 0), 0);
    ASSERT_GT(chip.GetSampleRate(false, lime::LMS7002M::ChA), 8 * rate);
    const double measured = measuredRate(*rx, std::chrono::milliseconds(300));
    EXPECT_GT(measured, 0.7 * rate);
    EXPECT_LT(measured, 1.3 * rate);
}

// The board's interface rate is the rate LimeSuite set and reads back.
TEST_F(LinkTiming, InterfaceRateIsTheRateLimeSuiteSet)
{
    for (const double requested : {1e6, 2e6, 5e6, 10e6, 30.72e6, 61.44e6})
    {
        LimeBoard lime(board, requested);
        const virtual_board::RegisterReader read = [&](uint16_t address, int bank) {
            return board.chipRegister(0, address, bank);
        };
        EXPECT_DOUBLE_EQ(virtual_board::linkSampleRateHz(read, false),
                         lime.chip(0).GetSampleRate(false, lime::LMS7002M::ChA))
            << requested;
        EXPECT_NEAR(virtual_board::linkSampleRateHz(read, false), requested, 1.0) << requested;
    }
}

// A stream started after a rate change counts at the new rate from its
// start, before any transfer: LimeSuite starts the FPGA some way ahead of
// its receive thread's first read, and the device time is anchored on the
// counter those first packets show.
TEST_F(LinkTiming, PacedCounterRunsAtTheRateSetBeforeTheStreamStarted)
{
    lime::StreamChannel* rx = startReceiver(true);
    readSamples<lime::complex16_t>(*rx, 20000);
    rx->Stop();
    constexpr double newRate = 10 * rate;
    ASSERT_EQ(lime->device->SetRate(newRate, 0), 0);

    // The FPGA streams from counter 0 with no transfer; the first comes
    // 100 ms later and brings the newest packets the FIFO kept.
    lime::FPGA& fpga = *lime->device->GetFPGA();
    ASSERT_EQ(fpga.ResetTimestamp(), 0);
    ASSERT_EQ(fpga.StartStreaming(), 0);
    const auto start = steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    lime::FPGA_DataPacket packet{};
    const int bytes = board.sampleLink().ReceiveData(reinterpret_cast<char*>(&packet), sizeof(packet), 0, 1000);
    const double seconds = std::chrono::duration<double>(steady_clock::now() - start).count();
    ASSERT_EQ(fpga.StopStreaming(), 0);
    ASSERT_EQ(bytes, int(sizeof(packet)));
    // Every sample of a delivered packet was made, and the FIFO keeps
    // 64 packets (4 ms here): the packet's counter is the rate's.
    const double measured = double(packet.counter) / seconds;
    EXPECT_GT(measured, 0.7 * newRate);
    EXPECT_LT(measured, 1.0 * newRate);
}

TEST_F(LinkTiming, UnpacedCounterRunsAsFastAsTheHostReads)
{
    lime::StreamChannel* rx = startReceiver(false);
    EXPECT_GT(measuredRate(*rx, std::chrono::milliseconds(200)), 1.5 * rate);
}

// Unpaced with nobody reading, a transmitter waiting for a timestamp far
// ahead moves the counter there instead of waiting in real time.
TEST_F(LinkTiming, UnpacedCounterMovesForATransmitterWithNoReader)
{
    board.setScenario({{}, -100.0, false, false});
    lime = std::make_unique<LimeBoard>(board, rate);
    lime::StreamChannel* tx = lime->stream(true, 0, Fmt::FMT_INT12, Fmt::FMT_INT12);
    tx->Start();
    const uint64_t when = uint64_t(rate) * 3600; // an hour ahead
    std::vector<lime::complex16_t> burst(3 * 1360, lime::complex16_t{100, 100});
    lime::StreamChannel::Metadata meta{when, 1 | 2}; // timed, end of burst
    ASSERT_EQ(tx->Write(burst.data(), uint32_t(burst.size()), &meta, 1000), int(burst.size()));
    const auto giveUp = steady_clock::now() + std::chrono::seconds(5);
    while (board.sampleLink().counters(0).transmitPackets < 3 && steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(board.sampleLink().counters(0).transmitPackets, 3u);
    EXPECT_EQ(board.sampleLink().counters(0).transmitPacketsLate, 0u);
    EXPECT_GE(board.sampleLink().sampleCounter(0), when);
}

TEST_F(LinkTiming, TimestampsRestartAtZeroOnTheFpgaReset)
{
    lime::StreamChannel* rx = startReceiver(true);
    uint64_t first = 0;
    readSamples<lime::complex16_t>(*rx, 100000);
    ASSERT_GT(board.sampleLink().sampleCounter(0), 100000u);
    rx->Stop();

    // With no stream running, LimeSuite's getter stops the FPGA and pulses
    // the timestamp reset.
    EXPECT_EQ(lime->device->GetHardwareTimestamp(), 0u);
    EXPECT_EQ(board.sampleLink().sampleCounter(0), 0u);

    // A restart (which resets again) starts the packets at 0 and LimeSuite
    // sees no false loss.
    rx->Start();
    const auto x = readSamples<lime::complex16_t>(*rx, 1360, &first);
    EXPECT_EQ(first, 0u);
    readSamples<lime::complex16_t>(*rx, 20000);
    EXPECT_EQ(rx->GetInfo().droppedPackets, 0);
}

} // namespace
} // namespace link_test
