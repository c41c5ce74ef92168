#include "streaming/link_samples.hpp"

#include "common/avx2_dispatch.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace vozodud {
namespace {

using vectorised::runFastest;

// The shift that takes the 12-bit link's full scale to 16 bits.
constexpr unsigned sc16Shift = 4;

inline int16_t sc16Value(int16_t link)
{
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(link) << sc16Shift));
}

// A division, not a product with the reciprocal: the library divides, and
// the two differ in the last bit for some values.
inline float fc32Value(int16_t link)
{
    return static_cast<float>(link) / link12FullScale;
}

inline double fc64Value(int16_t link)
{
    return static_cast<double>(fc32Value(link));
}

// The product with full scale, truncated toward zero to 32 bits, of which
// the link keeps the low 16. A product 32 bits cannot hold (NaN included)
// becomes the processor's "indefinite" integer, whose low 16 bits are zero.
inline int16_t linkValue(float value, float fullScale)
{
    const float scaled = value * fullScale;
    const bool fits = scaled > -2147483904.0f && scaled < 2147483648.0f;
    return fits ? static_cast<int16_t>(static_cast<int32_t>(scaled)) : 0;
}

// In blocks of a fixed length, which the compiler turns into vector
// instructions; the rest one by one. `from` and `to` may be the same buffer
// when the two types are.
template <class From, class To, class Convert>
inline void convert(const From* from, To* to, size_t values, Convert one)
{
    constexpr size_t block = 16;
    size_t i = 0;
    for (; i + block <= values; i += block)
        for (size_t k = 0; k < block; ++k)
            to[i + k] = one(from[i + k]);
    for (; i < values; ++i)
        to[i] = one(from[i]);
}

// Transmit floats, one by one: "fc64" rounded to 32 bits first, as the
// library's float path would hold them.
template <class Float>
inline void toLink(const Float* from, int16_t* to, size_t values, float fullScale)
{
    convert(from, to, values, [fullScale](Float value) { return linkValue(static_cast<float>(value), fullScale); });
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) inline __m256 eightFloats(const float* from)
{
    return _mm256_loadu_ps(from);
}

__attribute__((target("avx2"))) inline __m256 eightFloats(const double* from)
{
    return _mm256_set_m128(_mm256_cvtpd_ps(_mm256_loadu_pd(from + 4)), _mm256_cvtpd_ps(_mm256_loadu_pd(from)));
}

// The processor's own conversion needs no range check: what does not fit,
// NaN included, becomes 0x80000000, whose low 16 bits are the 0 that
// linkValue spells out. About half the instructions of the checked form.
template <class Float>
__attribute__((target("avx2"))) void toLinkAvx2(const Float* from, int16_t* to, size_t count, float fullScale)
{
    const __m256 scale = _mm256_set1_ps(fullScale);
    const __m256i low16 = _mm256_set1_epi32(0xFFFF);
    constexpr size_t block = 16;
    size_t i = 0;
    for (; i + block <= count; i += block) {
        const __m256i firstWhole =
            _mm256_and_si256(_mm256_cvttps_epi32(_mm256_mul_ps(eightFloats(from + i), scale)), low16);
        const __m256i secondWhole =
            _mm256_and_si256(_mm256_cvttps_epi32(_mm256_mul_ps(eightFloats(from + i + 8), scale)), low16);
        // The pack interleaves the halves of each 128-bit lane; the
        // permutation puts the 16 values back in order.
        const __m256i packed = _mm256_permute4x64_epi64(
            _mm256_packus_epi32(firstWhole, secondWhole), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i), packed);
    }
    toLink(from + i, to + i, count - i, fullScale);
}
#endif

template <class Float>
void toLinkFastest(const Float* from, int16_t* to, size_t values, float fullScale)
{
#if defined(__x86_64__)
    runFastest([=] { toLinkAvx2(from, to, values, fullScale); }, [=] { toLink(from, to, values, fullScale); });
#else
    toLink(from, to, values, fullScale);
#endif
}

} // namespace

void linkToSc16(int16_t* values, size_t samples)
{
    runFastest([=] { convert(values, values, 2 * samples, sc16Value); });
}

void linkToFc32(const int16_t* from, float* to, size_t samples)
{
    runFastest([=] { convert(from, to, 2 * samples, fc32Value); });
}

void linkToFc64(const int16_t* from, double* to, size_t samples)
{
    runFastest([=] { convert(from, to, 2 * samples, fc64Value); });
}

void fc32ToLink(const float* from, int16_t* to, size_t samples, float fullScale)
{
    toLinkFastest(from, to, 2 * samples, fullScale);
}

void fc64ToLink(const double* from, int16_t* to, size_t samples, float fullScale)
{
    toLinkFastest(from, to, 2 * samples, fullScale);
}

} // namespace vozodud
