#include "virtual_board/packet_format.hpp"

#include "common/avx2_dispatch.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstring>

namespace virtual_board {
namespace packet {
namespace {

constexpr uint8_t receiveTransmitDroppedBit = 1 << 3;
constexpr uint8_t transmitIgnoreTimestampBit = 1 << 4;

size_t bytesPerSample(SampleWidth width)
{
    return width == SampleWidth::bits12 ? 3 : 4;
}

// 12-bit pair: I[7:0]; I[11:8] | Q[3:0] << 4; Q[11:4].
void pack12(Iq s, uint8_t* out)
{
    const uint16_t i = uint16_t(s.i) & 0x0FFF;
    const uint16_t q = uint16_t(s.q) & 0x0FFF;
    out[0] = uint8_t(i);
    out[1] = uint8_t((i >> 8) | (q << 4));
    out[2] = uint8_t(q >> 4);
}

int16_t signExtend12(unsigned value)
{
    return int16_t(uint16_t(value << 4)) >> 4;
}

Iq unpack12(const uint8_t* in)
{
    return {signExtend12(in[0] | (unsigned(in[1] & 0x0F) << 8)),
            signExtend12((in[1] >> 4) | (unsigned(in[2]) << 4))};
}

Iq unpack16(const uint8_t* in)
{
    return {int16_t(in[0] | (in[1] << 8)), int16_t(in[2] | (in[3] << 8))};
}

// A 12-bit pair as the 24 bits of the three bytes pack12 writes, low first.
uint64_t packed12(Iq s)
{
    return (uint64_t(uint16_t(s.i)) & 0x0FFF) | ((uint64_t(uint16_t(s.q)) & 0x0FFF) << 12);
}

// Two 12-bit pairs in one 8-byte store, of which the next two samples'
// store overwrites the last two bytes: a third of the stores of pack12 and
// none of its byte shuffling. The last two go byte by byte, so nothing is
// written past the payload.
void pack12Stream(const Iq* first, const Iq* second, size_t firstStep, size_t pairs, uint8_t* out)
{
    size_t n = 0;
    for (; n + 1 < pairs; ++n, out += 6) {
        const uint64_t word = packed12(first[n * firstStep]) | (packed12(second[n * firstStep]) << 24);
        std::memcpy(out, &word, sizeof word);
    }
    if (n < pairs) {
        pack12(first[n * firstStep], out);
        pack12(second[n * firstStep], out + 3);
    }
}

void pack12Scalar(const Iq* const* channels, unsigned channelCount, size_t samples, uint8_t* payload)
{
    if (channelCount == 2) {
        // A's and B's samples of one time make each pair.
        pack12Stream(channels[0], channels[1], 1, samples, payload);
        return;
    }
    // One channel: each pair is two consecutive samples.
    pack12Stream(channels[0], channels[0] + 1, 2, samples / 2, payload);
    if (samples % 2)
        pack12(channels[0][samples - 1], payload + 3 * (samples - 1));
}

#if defined(__x86_64__)
// Eight samples to the 24 bits of each: every 32-bit lane's three bytes,
// the four of each 128-bit half side by side in its low 12 bytes.
__attribute__((target("avx2"))) inline __m256i pack12Lanes(__m256i samples)
{
    // I's low 12 bits plus Q times 2^12: the pair's 24 bits, low first (the
    // top byte, Q's sign, is left out by the shuffle).
    const __m256i pairs = _mm256_madd_epi16(_mm256_and_si256(samples, _mm256_set1_epi32(int(0xFFFF0FFF))),
                                            _mm256_set1_epi32(0x10000001));
    return _mm256_shuffle_epi8(pairs,
        _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1,
                         0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
}

// Each 16-byte store runs 4 bytes past its 12, which the next store, or
// the caller's, overwrites.
__attribute__((target("avx2"))) inline void store12(uint8_t* out, __m128i bytes)
{
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), bytes);
}

__attribute__((target("avx2"))) void pack12Avx2(
    const Iq* const* channels, unsigned channelCount, size_t samples, uint8_t* payload)
{
    // Whole groups while a group's overrun stays inside what this call
    // writes; the rest by the scalar code.
    constexpr size_t times = 8; // sample times per group
    const size_t bytes = samples * channelCount * 3;
    // Held here: the stores to the payload might otherwise be taken to
    // change the caller's array of them, which would be read again each group.
    const Iq* const first = channels[0];
    const Iq* const second = channelCount == 2 ? channels[1] : nullptr;
    size_t n = 0;
    for (; (n + times) * channelCount * 3 + 4 <= bytes; n += times) {
        uint8_t* out = payload + n * channelCount * 3;
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + n));
        if (channelCount == 2) {
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + n));
            // A0 B0 A1 B1 | A4 B4 A5 B5 and A2 B2 A3 B3 | A6 B6 A7 B7: each
            // half is a quarter of the group, in order once stored.
            const __m256i low = pack12Lanes(_mm256_unpacklo_epi32(a, b));
            const __m256i high = pack12Lanes(_mm256_unpackhi_epi32(a, b));
            store12(out, _mm256_castsi256_si128(low));
            store12(out + 12, _mm256_castsi256_si128(high));
            store12(out + 24, _mm256_extracti128_si256(low, 1));
            store12(out + 36, _mm256_extracti128_si256(high, 1));
        } else {
            const __m256i lanes = pack12Lanes(a);
            store12(out, _mm256_castsi256_si128(lanes));
            store12(out + 12, _mm256_extracti128_si256(lanes, 1));
        }
    }
    const Iq* rest[2] = {first + n, channelCount == 2 ? second + n : nullptr};
    pack12Scalar(rest, channelCount, samples - n, payload + n * channelCount * 3);
}
#endif

void pack12All(const Iq* const* channels, unsigned channelCount, size_t samples, uint8_t* payload)
{
#if defined(__x86_64__)
    if (vectorised::processorHasAvx2())
        return pack12Avx2(channels, channelCount, samples, payload);
#endif
    pack12Scalar(channels, channelCount, samples, payload);
}

// A 16-bit sample is its I and Q, little-endian, as the host holds an Iq:
// one channel is a copy, two are interleaved 32-bit words.
void pack16All(const Iq* const* channels, unsigned channelCount, size_t samples, uint8_t* payload)
{
    static_assert(sizeof(Iq) == 4 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                  "an Iq is the 4 bytes of a 16-bit sample");
    if (channelCount == 1) {
        std::memcpy(payload, channels[0], samples * sizeof(Iq));
        return;
    }
    for (size_t n = 0; n < samples; ++n) {
        std::memcpy(payload + 8 * n, &channels[0][n], sizeof(Iq));
        std::memcpy(payload + 8 * n + 4, &channels[1][n], sizeof(Iq));
    }
}

// The per-sample coders are template arguments so the hot loops inline them.

template <size_t step, Iq (*unpack)(const uint8_t*)>
void unpackAll(const uint8_t* payload, unsigned channelCount, size_t samples, Iq* const* channels)
{
    for (size_t n = 0; n < samples; ++n)
        for (unsigned c = 0; c < channelCount; ++c, payload += step)
            channels[c][n] = unpack(payload);
}

#if defined(__x86_64__)
// pack12Lanes backwards: the 24 bytes of eight samples, read as two 16-byte
// loads (the first 4 bytes past the 24th are read, not used), each sample's
// three bytes to a 32-bit lane, then I and Q sign-extended from 12 bits.
__attribute__((target("avx2"))) inline __m256i unpack12Eight(const uint8_t* in)
{
    const __m256i bytes = _mm256_set_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
    const __m256i lanes = _mm256_shuffle_epi8(bytes,
        _mm256_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1,
                         0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
    const __m256i i = _mm256_srai_epi32(_mm256_slli_epi32(lanes, 20), 20);
    const __m256i q = _mm256_srai_epi32(_mm256_slli_epi32(lanes, 8), 20);
    return _mm256_blend_epi16(i, _mm256_slli_epi32(q, 16), 0xAA);
}

__attribute__((target("avx2"))) void unpack12Avx2(
    const uint8_t* payload, size_t bytes, unsigned channelCount, size_t samples, Iq* const* channels)
{
    // Whole groups while a group's loads stay inside the payload given; the
    // rest by the scalar code.
    const size_t times = channelCount == 2 ? 4 : 8; // sample times per group
    size_t n = 0;
    for (; n + times <= samples && (n + times) * channelCount * 3 + 4 <= bytes; n += times) {
        const __m256i eight = unpack12Eight(payload + n * channelCount * 3);
        if (channelCount == 2) {
            // A0 B0 A1 B1 | A2 B2 A3 B3 to A0-A3 | B0-B3.
            const __m256i split = _mm256_permutevar8x32_epi32(eight, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(channels[0] + n), _mm256_castsi256_si128(split));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(channels[1] + n), _mm256_extracti128_si256(split, 1));
        } else {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(channels[0] + n), eight);
        }
    }
    Iq* const rest[2] = {channels[0] + n, channelCount == 2 ? channels[1] + n : nullptr};
    unpackAll<3, unpack12>(payload + n * channelCount * 3, channelCount, samples - n, rest);
}
#endif

void unpack12All(const uint8_t* payload, size_t bytes, unsigned channelCount, size_t samples,
                 Iq* const* channels)
{
#if defined(__x86_64__)
    if (vectorised::processorHasAvx2())
        return unpack12Avx2(payload, bytes, channelCount, samples, channels);
#endif
    unpackAll<3, unpack12>(payload, channelCount, samples, channels);
}

} // namespace

int16_t fullScale(SampleWidth width)
{
    return width == SampleWidth::bits12 ? 2047 : 32767;
}

size_t bytesPerSampleTime(SampleWidth width, unsigned channels)
{
    return bytesPerSample(width) * channels;
}

size_t samplesPerChannel(SampleWidth width, unsigned channels)
{
    return payloadBytes / bytesPerSampleTime(width, channels);
}

void writeReceiveHeader(uint8_t* packet, uint64_t counter, bool transmitDropped)
{
    std::memset(packet, 0, 8);
    if (transmitDropped)
        packet[0] = receiveTransmitDroppedBit;
    for (int b = 0; b < 8; ++b)
        packet[8 + b] = uint8_t(counter >> (8 * b));
}

void packPayload(const Iq* const* channels, unsigned channelCount, size_t samples,
                 SampleWidth width, uint8_t* payload)
{
    if (width == SampleWidth::bits12)
        pack12All(channels, channelCount, samples, payload);
    else
        pack16All(channels, channelCount, samples, payload);
}

TransmitHeader readTransmitHeader(const uint8_t* packet)
{
    TransmitHeader header{};
    for (int b = 0; b < 8; ++b)
        header.counter |= uint64_t(packet[8 + b]) << (8 * b);
    header.timed = (packet[0] & transmitIgnoreTimestampBit) == 0;
    header.payloadBytes = std::min<size_t>(payloadBytes, packet[1] | (packet[2] << 8));
    return header;
}

size_t unpackPayload(const uint8_t* payload, size_t bytes, unsigned channelCount,
                     SampleWidth width, Iq* const* channels)
{
    bytes = std::min(bytes, payloadBytes);
    const size_t samples = bytes / bytesPerSampleTime(width, channelCount);
    if (width == SampleWidth::bits12)
        unpack12All(payload, bytes, channelCount, samples, channels);
    else
        unpackAll<4, unpack16>(payload, channelCount, samples, channels);
    return samples;
}

} // namespace packet
} // namespace virtual_board
