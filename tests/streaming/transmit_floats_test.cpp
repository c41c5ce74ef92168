// Transmit floats made link samples by the streamer's conversion play what
// the library's own float writes play: both looped back on the virtual
// board, on each link format, sample for sample, over values at and past
// full scale, negative ones, the halves where truncation and rounding part,
// and values no integer holds.

#include "streaming/link_samples.hpp"
#include "tests/compat/compat_fixture.hpp"

#include <cmath>
#include <limits>

namespace compat_test {
namespace {

using Link = std::complex<int16_t>;

struct LinkCase
{
    const char* name;
    StreamConfig::StreamDataFormat link;
    float fullScale;
};

constexpr LinkCase links[] = {
    {"12-bit link", StreamConfig::FMT_INT12, vozodud::link12FullScale},
    {"16-bit link", StreamConfig::FMT_INT16, vozodud::link16FullScale},
};

// The first entries are the ones the test spells out.
std::vector<std::complex<float>> floatTable(float fullScale)
{
    const float step = 1.0f / fullScale;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::complex<float>> values = {
        {1.0f, -1.0f},                   // full scale
        {0.5f * step, -0.5f * step},     // half a step: toward zero, not rounded away
        {1.5f * step, -1.5f * step},     // one and a half: 1, not 2
        {1.5f, -1.5f},                   // past full scale: the low bits of the product
        {0.9999f, -0.9999f}, {0.0f, -0.0f}, {1.25f, -1.25f}, {15.9f, -40.3f},
        {1e6f, -1e6f}, {1e10f, -1e10f}, {nan, 3.0e-45f}};
    for (int i = -3000; i <= 3000; ++i)
        values.push_back({float(i) / 2000.0f + 1e-7f, float(-i) / 1234.5f});
    return values;
}

// What the link carries of an integer: on the 12-bit link its low 12 bits,
// sign-extended, as the receiver hands them over.
int16_t onTheLink(long long value, const LinkCase& link)
{
    const auto low16 = int16_t(uint16_t(value));
    return link.link == StreamConfig::FMT_INT12 ? int16_t(int16_t(uint16_t(low16) << 4) >> 4) : low16;
}

class TransmitFloats : public ConnectionFixture
{
protected:
    void SetUp() override { open(GetParam(), loopbackOnly()); }

    // Plays `count` samples of `format` on channel 0 as one timed burst and
    // returns the link samples received from its first on.
    std::vector<Link> played(const LinkCase& link, StreamConfig::StreamDataFormat format, const void* samples,
        size_t count)
    {
        const size_t rx = setup(streamConfig(false, 0, link.link, link.link));
        const size_t tx = setup(streamConfig(true, 0, format, link.link));
        EXPECT_EQ(connection->ControlStream(rx, true), 0);
        EXPECT_EQ(connection->ControlStream(tx, true), 0);
        std::vector<Link> received(count);
        StreamMetadata meta;
        EXPECT_EQ(connection->ReadStream(rx, received.data(), 1, 1000, meta), 1);

        const uint64_t at = connection->GetHardwareTimestamp() + uint64_t(0.2 * rate);
        StreamMetadata burst;
        burst.hasTimestamp = true;
        burst.timestamp = at;
        burst.endOfBurst = true;
        EXPECT_EQ(connection->WriteStream(tx, samples, count, 1000, burst), int(count));
        // Up to the burst's time, then the burst.
        for (uint64_t next = meta.timestamp + 1; next < at;) {
            const size_t n = size_t(std::min<uint64_t>(at - next, count));
            if (connection->ReadStream(rx, received.data(), n, 1000, meta) != int(n)) {
                ADD_FAILURE() << "the receiver went quiet before the burst";
                break;
            }
            next += n;
        }
        EXPECT_EQ(connection->ReadStream(rx, received.data(), count, 1000, meta), int(count));
        EXPECT_EQ(meta.timestamp, at);
        EXPECT_EQ(connection->CloseStream(tx), 0);
        EXPECT_EQ(connection->CloseStream(rx), 0);
        return received;
    }
};

TEST_P(TransmitFloats, LinkSamplesPlayExactlyWhatTheLibraryMakesOfFloats)
{
    for (const LinkCase& link : links) {
        SCOPED_TRACE(link.name);
        const std::vector<std::complex<float>> floats = floatTable(link.fullScale);
        std::vector<Link> converted(floats.size());
        vozodud::fc32ToLink(reinterpret_cast<const float*>(floats.data()),
            reinterpret_cast<int16_t*>(converted.data()), floats.size(), link.fullScale);

        const std::vector<Link> byLibrary =
            played(link, StreamConfig::FMT_FLOAT32, floats.data(), floats.size());
        const std::vector<Link> byStreamer = played(link, link.link, converted.data(), converted.size());
        const auto scale = static_cast<long long>(link.fullScale);
        EXPECT_EQ(byLibrary[0], Link(onTheLink(scale, link), onTheLink(-scale, link))) << "full scale";
        EXPECT_EQ(byLibrary[1], Link(0, 0)) << "half a step";
        EXPECT_EQ(byLibrary[2], Link(1, -1)) << "one and a half steps";
        EXPECT_EQ(byLibrary[3], Link(onTheLink(3 * scale / 2, link), onTheLink(-(3 * scale / 2), link)))
            << "past full scale";
        size_t differing = 0;
        for (size_t i = 0; i < floats.size(); ++i)
            if (byStreamer[i] != byLibrary[i] && ++differing <= 5)
                ADD_FAILURE() << "sample " << i << " (" << floats[i] << "): the library played "
                              << byLibrary[i] << ", the conversion " << byStreamer[i];
        EXPECT_EQ(differing, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, TransmitFloats, testing::Values(BoardKind::oneChip), boardKindName);

} // namespace
} // namespace compat_test
