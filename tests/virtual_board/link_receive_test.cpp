// The virtual antenna as LimeSuite's streamer receives it: where the
// carrier lands, how loud it is, and how the packets count time.

#include "link_fixture.hpp"

#include "virtual_board/receive_chain.hpp"

#include <algorithm>

namespace link_test {
namespace {

using Fmt = lime::StreamConfig::StreamDataFormat;
constexpr double rate = 2e6;

class LinkReceive : public testing::Test
{
protected:
    void SetUp() override
    {
        board.powerOn();
        // At the reference gain the fixture sets, a carrier 35 dB above the
        // default one, clear of the link's 12-bit rounding, shows the gain
        // tables to a tenth of a dB.
        board.setScenario({{{100.25e6, -30.0}}, -100.0, false, true});
        lime = std::make_unique<LimeBoard>(board, rate);
    }
    void TearDown() override
    {
        lime.reset();
        board.powerOn();
    }

    Samples receive(unsigned channel, size_t count, Fmt link = Fmt::FMT_INT12)
    {
        lime::StreamChannel* rx = lime->stream(false, channel, link, Fmt::FMT_FLOAT32);
        rx->Start();
        readSamples<std::complex<float>>(*rx, 4096); // what was in flight before
        Samples x = readSamples<std::complex<float>>(*rx, count);
        rx->Stop();
        return x;
    }

    virtual_board::Board& board = virtual_board::oneChipBoard();
    std::unique_ptr<LimeBoard> lime;
};

TEST_F(LinkReceive, DefaultCarrierShowsAt250kHzAtItsLevel)
{
    board.setScenario(virtual_board::Scenario{});
    // The chip's start-up gain fields: 50 dB over the reference.
    lime->setGainFields(0, 15, 3, 11);
    const Samples x = receive(0, 8000);
    ASSERT_EQ(x.size(), 8000u);
    EXPECT_NEAR(strongestFrequency(x, rate, 5e3), 250e3, 1.0);
    EXPECT_NEAR(toDb(toneAmplitude(x, 250e3, rate)), -15.0, 0.2);
    // Nothing at the mirror frequency: the mixing sign is right.
    EXPECT_LT(toDb(toneAmplitude(x, -250e3, rate)), -80.0);
}

// The receive synthesizer and the NCO each move the carrier; LimeSuite's
// own calls set them, so its sign conventions are the ones judged.
TEST_F(LinkReceive, CarrierFollowsSynthesizerAndNco)
{
    struct Case
    {
        double sxrHz;
        double ncoHz; // as LMS7_Device::SetNCOFreq takes it; 0 bypasses the NCO
        double expectedHz;
    };
    const Case cases[] = {
        {100.1e6, 0, 150e3},
        {99.8e6, 0, 450e3},
        {99.8e6, 300e3, 750e3},
        {100e6, -400e3, -150e3},
        {100e6, 0, 250e3},
    };
    for (const Case& c : cases)
    {
        ASSERT_EQ(lime->chip(0).SetFrequencySX(false, c.sxrHz), 0);
        ASSERT_EQ(lime->device->SetNCOFreq(false, 0, c.ncoHz == 0 ? -1 : 0, c.ncoHz), 0);
        const Samples x = receive(0, 4000);
        EXPECT_NEAR(strongestFrequency(x, rate, 10e3), c.expectedHz, 1.0)
            << "SXR " << c.sxrHz << " NCO " << c.ncoHz;
        lime->device->DestroyStream(lime->streams.back());
        lime->streams.pop_back();
    }
}

// Below 30 MHz LimeSuite parks SXR at 30 MHz and lets the NCO make up the
// difference, with the sign convention it derives from MASK.
TEST_F(LinkReceive, LowBandTuningThroughTheNcoLandsTheCarrier)
{
    board.setScenario({{{10.25e6, -30.0}}, -100.0, false, true});
    ASSERT_EQ(lime->device->SetFrequency(false, 0, 10e6), 0);
    const Samples x = receive(0, 8000);
    EXPECT_NEAR(strongestFrequency(x, lime->device->GetRate(false, 0), 5e3), 250e3, 1.0);
}

TEST_F(LinkReceive, GainFieldsScaleByLimeSuitesDbTables)
{
    struct Case
    {
        int lna, tia, pga;
        double expectedDbfs;
    };
    // Reference LNA 2 (3 dB), TIA 1 (0 dB), PGA 0 (-12 dB).
    const Case cases[] = {
        {2, 1, 0, -30.0},
        {15, 1, 0, -3.0},  // LNA 30 dB
        {2, 3, 0, -18.0},  // TIA 12 dB
        {2, 2, 10, -11.0}, // TIA 9 dB, PGA -2 dB
        {9, 1, 5, -4.0},   // LNA 24 dB, PGA -7 dB
    };
    for (const Case& c : cases)
    {
        lime->setGainFields(0, c.lna, c.tia, c.pga);
        const Samples x = receive(0, 8000);
        EXPECT_NEAR(toDb(toneAmplitude(x, 250e3, rate)), c.expectedDbfs, 0.2)
            << "LNA " << c.lna << " TIA " << c.tia << " PGA " << c.pga;
        lime->device->DestroyStream(lime->streams.back());
        lime->streams.pop_back();
    }
}

// A chip applies a register write at once: the samples change at the
// counter's value when the write was made, inside whatever packet that
// falls in, however late the board then sends that packet.
TEST_F(LinkReceive, GainWriteShowsFromTheSampleItWasMadeAt)
{
    lime::StreamChannel* rx = lime->stream(false, 0, Fmt::FMT_INT12, Fmt::FMT_FLOAT32);
    rx->Start();
    readSamples<std::complex<float>>(*rx, 20000); // the stream under way
    const uint64_t before = board.sampleLink().sampleCounter(0);
    lime->setGainFields(0, 2, 3, 0); // TIA 12 dB up: the carrier from -30 to -18 dBFS
    const uint64_t after = board.sampleLink().sampleCounter(0);
    uint64_t first = 0;
    const Samples x = readSamples<std::complex<float>>(*rx, 60000, &first);
    rx->Stop();
    ASSERT_EQ(x.size(), 60000u);
    const double threshold = std::pow(10.0, -24.0 / 20); // halfway, in dB
    const auto changed = std::find_if(x.begin(), x.end(), [&](const auto& s) { return std::abs(s) > threshold; });
    ASSERT_NE(changed, x.end()) << "the gain never changed";
    EXPECT_TRUE(std::all_of(changed, x.end(), [&](const auto& s) { return std::abs(s) > threshold; }));
    const uint64_t at = first + uint64_t(changed - x.begin());
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
}

// Every field value, against LimeSuite's own readings of the fields.
TEST_F(LinkReceive, GainTablesAreLimeSuites)
{
    lime::LMS7002M& lms = lime->chip(0);
    lms.SetActiveChannel(lime::LMS7002M::ChA);
    const double reference = 3.0 + 0.0 - 12.0; // LNA 2, TIA 1, PGA 0
    for (int lna = 0; lna < 16; ++lna)
    {
        lime->setGainFields(0, lna, 1, 0);
        EXPECT_DOUBLE_EQ(virtual_board::receiveGainDb(lna, 1, 0), lms.GetRFELNA_dB() + 0.0 - 12.0 - reference)
            << "LNA " << lna;
    }
    for (int tia = 0; tia < 4; ++tia)
    {
        lime->setGainFields(0, 2, tia, 0);
        EXPECT_DOUBLE_EQ(virtual_board::receiveGainDb(2, tia, 0), 3.0 + lms.GetRFETIA_dB() - 12.0 - reference)
            << "TIA " << tia;
    }
    for (int pga = 0; pga < 32; ++pga)
    {
        lime->setGainFields(0, 2, 1, pga);
        EXPECT_DOUBLE_EQ(virtual_board::receiveGainDb(2, 1, pga), 3.0 + 0.0 + lms.GetRBBPGA_dB() - reference)
            << "PGA " << pga;
    }
}

TEST_F(LinkReceive, TooMuchGainClipsAtFullScale)
{
    lime->setGainFields(0, 15, 3, 31); // +61 dB: the carrier at +31 dBFS
    for (Fmt link : {Fmt::FMT_INT12, Fmt::FMT_INT16})
    {
        lime::StreamChannel* rx = lime->stream(false, 0, link, Fmt::FMT_INT16);
        rx->Start();
        const auto x = readSamples<lime::complex16_t>(*rx, 4000);
        rx->Stop();
        ASSERT_EQ(x.size(), 4000u);
        int16_t peak = 0;
        for (const auto& s : x)
            peak = std::max<int16_t>(peak, int16_t(std::max(std::abs(s.i), std::abs(s.q))));
        // FMT_INT16 from a 12-bit link is scaled by 16 by LimeSuite.
        EXPECT_EQ(peak, link == Fmt::FMT_INT12 ? 2047 * 16 : 32767);
        lime->device->DestroyStream(lime->streams.back());
        lime->streams.pop_back();
    }
}

// Near full scale the board leaves out the clipping only where no sum can
// reach it: carriers whose sum passes full scale, or a carrier just below
// it with noise on top, clip at full scale and never wrap around (a wrapped
// sample jumps by thousands of steps, where these slow carriers move by
// less than a hundred); a carrier below it keeps its level.
TEST_F(LinkReceive, NearFullScaleSamplesClipAndNeverWrap)
{
    struct Case
    {
        const char* what;
        virtual_board::Scenario scenario;
        double peakFraction; // of full scale; 1: clipped
    };
    const Case cases[] = {
        // Summing past full scale whatever their phases when the capture
        // begins (those follow the device time).
        {"three carriers summing to 2.12", {{{100.010e6, -3.0}, {100.012e6, -3.0}, {100.014e6, -3.0}}, -100.0, false, true}, 1.0},
        {"a carrier at -0.2 dBFS with noise", {{{100.010e6, -0.2}}, -30.0, false, true}, 1.0},
        {"a carrier at -1 dBFS", {{{100.010e6, -1.0}}, -70.0, false, true}, std::pow(10.0, -1.0 / 20)},
    };
    for (const Case& c : cases)
        for (Fmt link : {Fmt::FMT_INT12, Fmt::FMT_INT16})
        {
            SCOPED_TRACE(testing::Message() << c.what << (link == Fmt::FMT_INT12 ? ", 12-bit" : ", 16-bit"));
            board.setScenario(c.scenario);
            const Samples x = receive(0, 8000, link); // full scale is 1
            ASSERT_EQ(x.size(), 8000u);
            float peak = 0, largestStep = 0;
            for (size_t k = 0; k < x.size(); ++k)
            {
                peak = std::max({peak, std::abs(x[k].real()), std::abs(x[k].imag())});
                if (k > 0)
                    largestStep = std::max({largestStep, std::abs(x[k].real() - x[k - 1].real()),
                                            std::abs(x[k].imag() - x[k - 1].imag())});
            }
            if (c.peakFraction == 1.0)
                EXPECT_FLOAT_EQ(peak, 1.0f);
            else
                EXPECT_NEAR(peak, c.peakFraction, 0.003);
            EXPECT_LT(largestStep, 0.25f);
            lime->device->DestroyStream(lime->streams.back());
            lime->streams.pop_back();
        }
}

TEST_F(LinkReceive, NoiseFloorHasItsPower)
{
    board.setScenario({{}, -40.0, false, true});
    const Samples x = receive(0, 20000);
    double power = 0;
    for (const auto& s : x)
        power += std::norm(std::complex<double>(s));
    EXPECT_NEAR(10 * std::log10(power / double(x.size())), -40.0, 0.5);
}

// Carriers beyond half the sample rate are taken by the decimation filters.
TEST_F(LinkReceive, CarrierOutsideTheBandIsFiltered)
{
    board.setScenario({{{101.5e6, -10.0}, {100.25e6, -30.0}}, -100.0, false, true});
    const Samples x = receive(0, 8000);
    EXPECT_NEAR(strongestFrequency(x, rate, 5e3), 250e3, 1.0);
}

// Each chip is its own endpoint with its own synthesizer; starting one
// chip's stream leaves the other's running undisturbed.
TEST(LinkTwoChips, EachChipStreamsOnItsOwnEndpoint)
{
    virtual_board::Board& board = virtual_board::twoChipBoard();
    board.powerOn();
    const double rate = 5e6; // LimeSuite's QPCIe class programs the FPGA PLL, which needs 5 MHz and up
    {
        LimeBoard lime(board, rate);
        ASSERT_EQ(lime.chip(2).SetFrequencySX(false, 100.1e6), 0);
        lime::StreamChannel* first = lime.stream(false, 0, Fmt::FMT_INT12, Fmt::FMT_FLOAT32);
        lime::StreamChannel* second = lime.stream(false, 2, Fmt::FMT_INT12, Fmt::FMT_FLOAT32);
        first->Start();
        readSamples<std::complex<float>>(*first, 4096);
        first->GetInfo();
        second->Start();
        readSamples<std::complex<float>>(*second, 4096);
        const Samples a = readSamples<std::complex<float>>(*first, 8000);
        const Samples b = readSamples<std::complex<float>>(*second, 8000);
        EXPECT_NEAR(strongestFrequency(a, rate, 10e3), 250e3, 1.0);
        EXPECT_NEAR(strongestFrequency(b, rate, 10e3), 150e3, 1.0);
        EXPECT_EQ(first->GetInfo().droppedPackets, 0);
        EXPECT_GT(board.sampleLink().counters(1).receivePackets, 0u);
    }
    board.powerOn();
}

// Every link format and channel count LimeSuite can ask for, on each side.
struct LayoutCase
{
    Fmt link;
    bool bothChannels;
    unsigned channel;
};

class LinkLayout : public LinkReceive, public testing::WithParamInterface<LayoutCase>
{
};

TEST_P(LinkLayout, EachChannelGetsTheCarrierAndTimeCountsSamples)
{
    const LayoutCase c = GetParam();
    std::vector<unsigned> channels{c.channel};
    if (c.bothChannels)
        channels = {0, 1};
    // A different level per side shows the packets are not mixed up.
    lime->setGainFields(1, 15, 1, 0);
    std::vector<lime::StreamChannel*> rx;
    for (unsigned ch : channels)
        rx.push_back(lime->stream(false, ch, c.link, Fmt::FMT_FLOAT32));
    for (auto* s : rx)
        s->Start();
    const size_t perPacket = (c.link == Fmt::FMT_INT12 ? 1360u : 1020u) / channels.size();
    for (size_t i = 0; i < rx.size(); ++i)
    {
        uint64_t first = 0, second = 0;
        readSamples<std::complex<float>>(*rx[i], 4 * perPacket);
        const Samples x = readSamples<std::complex<float>>(*rx[i], 3 * perPacket, &first);
        readSamples<std::complex<float>>(*rx[i], perPacket, &second);
        ASSERT_EQ(x.size(), 3 * perPacket);
        EXPECT_EQ(first % perPacket, 0u);
        EXPECT_EQ(second, first + 3 * perPacket) << "timestamps count samples of one channel";
        EXPECT_NEAR(strongestFrequency(x, rate, 10e3), 250e3, 1.0);
        const double expected = channels[i] == 1 ? -3.0 : -30.0;
        EXPECT_NEAR(toDb(toneAmplitude(x, 250e3, rate)), expected, 0.3) << "channel " << channels[i];
    }
}

INSTANTIATE_TEST_SUITE_P(, LinkLayout,
                         testing::Values(LayoutCase{Fmt::FMT_INT12, false, 0},
                                         LayoutCase{Fmt::FMT_INT12, false, 1},
                                         LayoutCase{Fmt::FMT_INT12, true, 0},
                                         LayoutCase{Fmt::FMT_INT16, false, 0},
                                         LayoutCase{Fmt::FMT_INT16, true, 0}));

} // namespace
} // namespace link_test
