// Loopback: what LimeSuite's streamer transmits on a channel comes back on
// the same channel at the sample it was scheduled for, bit for bit.

#include "link_fixture.hpp"

namespace link_test {
namespace {

using Fmt = lime::StreamConfig::StreamDataFormat;
constexpr double rate = 2e6;
constexpr uint32_t timedFlag = 1, endBurstFlag = 2; // StreamChannel::Write flags

// Two entries in `channels` stream side by side and share each packet, which halves the samples
// per channel in it.
struct LoopbackCase
{
    Fmt link;
    std::vector<unsigned> channels;
};

class LinkLoopback : public testing::TestWithParam<LoopbackCase>
{
protected:
    void SetUp() override
    {
        board.powerOn();
        // The test demands exact zeros around the burst, so this carrier or its noise leaking into
        // the looped-back samples would be counted as stray.
        board.setScenario({{{100.25e6, -30.0}}, -60.0, true, true});
        lime = std::make_unique<LimeBoard>(board, rate);
    }
    void TearDown() override
    {
        // LimeBoard's destructor stops and destroys the streams through the device, so it has to
        // run before the board under them is powered on afresh.
        lime.reset();
        board.powerOn();
    }

    virtual_board::Board& board = virtual_board::oneChipBoard();
    std::unique_ptr<LimeBoard> lime;
};

// A burst that is no whole number of packets, distinct per channel and
// reaching both ends of the sample range.
std::vector<lime::complex16_t> burstPattern(size_t length, unsigned channel, int16_t fullScale)
{
    std::vector<lime::complex16_t> x(length);
    for (size_t n = 0; n < length; ++n)
    {
        // The modulus yields the 2 * fullScale + 1 values from -fullScale to fullScale. At 12 bits
        // channel 0 starts at (-2047, 2047) and channel 1 at (-1047, 1547), so swapped channels
        // cannot match.
        x[n].i = int16_t(int(n * 7 + channel * 1000) % (2 * fullScale + 1) - fullScale);
        x[n].q = int16_t(fullScale - int(n * 3 + channel * 500) % (2 * fullScale + 1));
    }
    return x;
}

TEST_P(LinkLoopback, TimedBurstLandsExactlyAtItsTimestamp)
{
    const LoopbackCase c = GetParam();
    const int16_t fullScale = c.link == Fmt::FMT_INT12 ? 2047 : 32767;
    std::vector<lime::StreamChannel*> rx, tx;
    for (unsigned ch : c.channels)
    {
        // Link and host format are the same, so no scaling comes between the samples and a
        // bit-for-bit comparison.
        rx.push_back(lime->stream(false, ch, c.link, c.link));
        tx.push_back(lime->stream(true, ch, c.link, c.link));
    }
    for (auto* s : rx)
        s->Start();
    for (auto* s : tx)
        s->Start();

    // With two channels each gets 680 samples at 12 bits or 510 at 16; readTimeline needs the
    // exact number to keep its reads packet-aligned.
    const size_t perPacket = (c.link == Fmt::FMT_INT12 ? 1360u : 1020u) / c.channels.size();
    uint64_t now = 0;
    // Each read overwrites `now` with the timestamp of its own first sample, so the last receive
    // stream sets the base for the schedule.
    for (auto* s : rx)
        readSamples<lime::complex16_t>(*s, 2 * perPacket, &now);
    const uint64_t when = now + 100000; // 50 ms ahead: room for a slow transmit thread
    const size_t length = 3001;
    for (size_t i = 0; i < tx.size(); ++i)
    {
        const auto burst = burstPattern(length, c.channels[i], fullScale);
        lime::StreamChannel::Metadata meta{when, timedFlag | endBurstFlag};
        ASSERT_EQ(tx[i]->Write(burst.data(), uint32_t(length), &meta, 1000), int(length));
    }

    for (size_t i = 0; i < rx.size(); ++i)
    {
        const Timeline got = readTimeline(*rx[i], 140000, perPacket);
        // The capture must hold at least 100 samples on either side of the burst, or the check for
        // silence around it would prove nothing.
        ASSERT_LT(got.first + 100, when);
        ASSERT_GT(got.first + got.samples.size(), when + length + 100);
        const auto burst = burstPattern(length, c.channels[i], fullScale);
        size_t mismatches = 0, unseen = 0, strayAround = 0;
        for (size_t n = 0; n < got.samples.size(); ++n)
        {
            const uint64_t t = got.first + n;
            const lime::complex16_t s = got.samples[n];
            const bool inBurst = t >= when && t < when + length;
            // A gap holds zeros that were never received, so it is kept out of both comparisons
            // and counts only where it hides part of the burst.
            if (!got.seen[n])
                unseen += inBurst;
            else if (inBurst)
                mismatches += s.i != burst[t - when].i || s.q != burst[t - when].q;
            else
                strayAround += s.i != 0 || s.q != 0;
        }
        EXPECT_EQ(unseen, 0u) << "receive packets lost across the burst";
        EXPECT_EQ(mismatches, 0u) << "channel " << c.channels[i];
        EXPECT_EQ(strayAround, 0u) << "channel " << c.channels[i] << ": signal outside the burst";
    }
    EXPECT_EQ(board.sampleLink().counters(0).transmitPacketsLate, 0u);
}

INSTANTIATE_TEST_SUITE_P(, LinkLoopback,
                         testing::Values(LoopbackCase{Fmt::FMT_INT12, {0}},
                                         LoopbackCase{Fmt::FMT_INT12, {1}},
                                         LoopbackCase{Fmt::FMT_INT12, {0, 1}},
                                         LoopbackCase{Fmt::FMT_INT16, {0}},
                                         LoopbackCase{Fmt::FMT_INT16, {0, 1}}));

} // namespace
} // namespace link_test
