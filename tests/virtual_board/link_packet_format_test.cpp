// The board's packet coding against LimeSuite's own (FPGA's static packet
// helpers), in both directions, for every width and channel count.

#include "virtual_board/packet_format.hpp"

#include <FPGA_common.h>
#include <dataTypes.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace virtual_board::packet;

// `expectedSamples` is per channel and comes from LimeSuite's constants, so the board's own packet
// size is checked before anything is coded with it.
struct FormatCase
{
    SampleWidth width;
    unsigned channels;
    size_t expectedSamples;
};

class LinkPacketFormat : public testing::TestWithParam<FormatCase>
{
protected:
    // Distinct values per channel, including both ends of the range.
    std::vector<Iq> values(unsigned channel, size_t n) const
    {
        const int full = fullScale(GetParam().width);
        std::vector<Iq> x(n);
        for (size_t k = 0; k < n; ++k)
        {
            // Steps of 37 and 53 wrap around the 2 * full + 1 allowed values. At 12 bits, channel
            // 0, k = 1 gives i = 37 - 2047 = -2010 and q = 2047 - 53 = 1994.
            x[k].i = int16_t(int(k * 37 + channel * 11) % (2 * full + 1) - full);
            x[k].q = int16_t(full - int(k * 53 + channel * 5) % (2 * full + 1));
        }
        // The channel offset moves channel 1 off the extremes at k = 0 (-2036 and 2042 at 12
        // bits), so the first sample is set to both ends by hand. This needs n to be at least 1.
        x[0] = {int16_t(-full), int16_t(full)};
        return x;
    }
};

// The samples go round in a ring: packed by the board, unpacked by LimeSuite, packed again by
// LimeSuite and unpacked by the board. Each stage is compared with the first values, so a mistake
// that the board's two directions share, and that would cancel out between them, still shows.
TEST_P(LinkPacketFormat, MatchesLimeSuitesCoding)
{
    const FormatCase c = GetParam();
    const bool packed = c.width == SampleWidth::bits12;
    const size_t n = samplesPerChannel(c.width, c.channels);
    ASSERT_EQ(n, c.expectedSamples);

    std::vector<std::vector<Iq>> ours;
    std::vector<const Iq*> ourPointers;
    for (unsigned ch = 0; ch < c.channels; ++ch)
        ours.push_back(values(ch, n));
    for (auto& v : ours)
        ourPointers.push_back(v.data());

    // Ours to LimeSuite's.
    std::vector<uint8_t> payload(payloadBytes);
    packPayload(ourPointers.data(), c.channels, n, c.width, payload.data());
    // LimeSuite's helpers take an array of two channel pointers, so two buffers exist even when
    // only one channel is coded; the loops below compare just the first `c.channels` of them.
    std::vector<std::vector<lime::complex16_t>> theirs(2, std::vector<lime::complex16_t>(n));
    lime::complex16_t* theirPointers[2] = {theirs[0].data(), theirs[1].data()};
    ASSERT_EQ(lime::FPGA::FPGAPacketPayload2Samples(payload.data(), int(payloadBytes), c.channels == 2,
                                                    packed, theirPointers),
              int(n));
    // ASSERT rather than EXPECT stops at the first wrong sample, where a coding error would
    // otherwise print a message for nearly every one in the packet.
    for (unsigned ch = 0; ch < c.channels; ++ch)
        for (size_t k = 0; k < n; ++k)
            ASSERT_TRUE(theirs[ch][k].i == ours[ch][k].i && theirs[ch][k].q == ours[ch][k].q)
                << "channel " << ch << " sample " << k;

    // LimeSuite's to ours.
    std::vector<uint8_t> sent(payloadBytes);
    // These samples were just shown to equal ours, so LimeSuite's packing of them must reproduce
    // `payload` byte for byte.
    const lime::complex16_t* const constTheirs[2] = {theirs[0].data(), theirs[1].data()};
    lime::FPGA::Samples2FPGAPacketPayload(constTheirs, int(n), c.channels == 2, packed, sent.data());
    EXPECT_EQ(sent, payload);
    std::vector<std::vector<Iq>> decoded(2, std::vector<Iq>(n));
    Iq* decodedPointers[2] = {decoded[0].data(), decoded[1].data()};
    EXPECT_EQ(unpackPayload(sent.data(), payloadBytes, c.channels, c.width, decodedPointers), n);
    for (unsigned ch = 0; ch < c.channels; ++ch)
        for (size_t k = 0; k < n; ++k)
            ASSERT_TRUE(decoded[ch][k].i == ours[ch][k].i && decoded[ch][k].q == ours[ch][k].q);
}

// Shorter runs than a packet, of every length around the coding's groups:
// the same bytes as LimeSuite's, and nothing written past them; decoded
// from just their bytes (a burst's short last packet), the same samples,
// and nothing written past them either.
TEST_P(LinkPacketFormat, ShortRunsMatchAndWriteNothingPastThem)
{
    const FormatCase c = GetParam();
    const bool packed = c.width == SampleWidth::bits12;
    const size_t full = samplesPerChannel(c.width, c.channels);
    std::vector<std::vector<Iq>> ours;
    std::vector<const Iq*> ourPointers;
    std::vector<std::vector<lime::complex16_t>> theirs;
    for (unsigned ch = 0; ch < c.channels; ++ch) {
        ours.push_back(values(ch, full));
        // The pointer stays good while `ours` grows: a reallocation moves the inner vectors, and
        // their heap buffers stay where they are. Resizing an inner vector after this would break
        // it.
        ourPointers.push_back(ours.back().data());
        theirs.emplace_back();
        for (const Iq& v : ours.back())
            theirs.back().push_back({v.i, v.q});
    }
    // With one channel both entries point at the same samples, which avoids indexing past the end
    // of `theirs`.
    const lime::complex16_t* const theirPointers[2] = {theirs[0].data(), theirs[c.channels - 1].data()};
    // Two lengths stop just short of a full packet, and 1 to 40 cover both odd and even runs, so
    // groups cut off partway are met at the start and at the end of the payload.
    std::vector<size_t> lengths = {full - 1, full - 7};
    for (size_t n = 1; n <= 40; ++n)
        lengths.push_back(n);
    for (const size_t n : lengths) {
        SCOPED_TRACE(n);
        // Both buffers begin with the same filler and are compared whole, so a byte that only one
        // of the coders writes beyond the run makes them differ.
        std::vector<uint8_t> payload(payloadBytes, 0xA5);
        packPayload(ourPointers.data(), c.channels, n, c.width, payload.data());
        std::vector<uint8_t> expected(payloadBytes, 0xA5);
        lime::FPGA::Samples2FPGAPacketPayload(theirPointers, int(n), c.channels == 2, packed, expected.data());
        EXPECT_EQ(payload, expected);

        // Both parts lie outside the 12-bit range of -2047 to 2047, so at that width no decoded
        // sample can pass for an untouched one.
        const Iq untouched{0x5A5A, -0x5A5B};
        std::vector<std::vector<Iq>> decoded(2, std::vector<Iq>(full, untouched));
        Iq* decodedPointers[2] = {decoded[0].data(), decoded[1].data()};
        // The size passed covers the run alone: at 12 bits one I/Q pair takes 3 bytes, so five
        // samples of one channel are 15 bytes. The count returned must be n, not the packet's
        // capacity.
        ASSERT_EQ(unpackPayload(expected.data(), n * bytesPerSampleTime(c.width, c.channels), c.channels,
                                c.width, decodedPointers),
                  n);
        // The loop runs to `full`, not to n, so that the entries after the run are checked for the
        // filler too.
        for (unsigned ch = 0; ch < c.channels; ++ch)
            for (size_t k = 0; k < full; ++k) {
                const Iq want = k < n ? ours[ch][k] : untouched;
                ASSERT_TRUE(decoded[ch][k].i == want.i && decoded[ch][k].q == want.q)
                    << "channel " << ch << " sample " << k;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(, LinkPacketFormat,
                         testing::Values(FormatCase{SampleWidth::bits12, 1, lime::samples12InPkt},
                                         FormatCase{SampleWidth::bits12, 2, lime::samples12InPkt / 2},
                                         FormatCase{SampleWidth::bits16, 1, lime::samples16InPkt},
                                         FormatCase{SampleWidth::bits16, 2, lime::samples16InPkt / 2}));

TEST(LinkPacketHeader, CarriesCounterAndFlagsWhereLimeSuiteLooksForThem)
{
    lime::FPGA_DataPacket packet{};
    writeReceiveHeader(reinterpret_cast<uint8_t*>(&packet), 0x0123456789ABCDEFull, true);
    EXPECT_EQ(packet.counter, 0x0123456789ABCDEFull);
    EXPECT_EQ(packet.reserved[0], 1 << 3);
    // The same packet is reused with bit 3 still set from the first call, so a zero here shows
    // that the flag is cleared and not merely left unset.
    writeReceiveHeader(reinterpret_cast<uint8_t*>(&packet), 42, false);
    EXPECT_EQ(packet.reserved[0], 0);

    // What LimeSuite's transmit loop writes: bit 4 = ignore the timestamp,
    // bytes 1-2 = payload size; a short last packet of a burst says so.
    packet.counter = 777;
    packet.reserved[0] = 1 << 4;
    // The low byte comes first: 0x30 + (0x01 << 8) = 0x130, or 304 bytes.
    packet.reserved[1] = 0x30;
    packet.reserved[2] = 0x01;
    const TransmitHeader header = readTransmitHeader(reinterpret_cast<const uint8_t*>(&packet));
    EXPECT_EQ(header.counter, 777u);
    EXPECT_FALSE(header.timed);
    EXPECT_EQ(header.payloadBytes, 0x130u);
    // A size beyond the packet is held to the packet.
    packet.reserved[1] = packet.reserved[2] = 0xFF;
    // The two bytes now read 65535; without the limit a reader trusting this size would run past
    // the end of the packet.
    EXPECT_EQ(readTransmitHeader(reinterpret_cast<const uint8_t*>(&packet)).payloadBytes, payloadBytes);
}

} // namespace
