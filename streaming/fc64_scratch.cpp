#include "streaming/fc64_scratch.hpp"

namespace vozodud {
namespace {

// Full scale of the library's 12-bit link, which every stream of the module
// uses.
constexpr float linkFullScale = 2047.0f;

// What the library makes of one float value: the product with full scale,
// truncated toward zero to 32 bits, of which the link keeps the low 16. A
// product 32 bits cannot hold (NaN included) becomes the processor's
// "indefinite" integer, whose low 16 bits are zero.
inline int16_t linkValue(double value)
{
    const float scaled = static_cast<float>(value) * linkFullScale;
    const bool fits = scaled > -2147483904.0f && scaled < 2147483648.0f;
    return fits ? static_cast<int16_t>(static_cast<int32_t>(scaled)) : 0;
}

// In blocks of a fixed length, which the compiler turns into vector
// instructions; the rest one by one.
template <class From, class To, class Convert>
inline void convert(const From* __restrict from, To* __restrict to, size_t values, Convert one)
{
    constexpr size_t block = 16;
    size_t i = 0;
    for (; i + block <= values; i += block)
        for (size_t k = 0; k < block; ++k)
            to[i + k] = one(from[i + k]);
    for (; i < values; ++i)
        to[i] = one(from[i]);
}

// Built twice, for AVX2 and for any x86-64, the loader picking the one the
// processor runs: the wider vectors convert about three times as fast, which
// is most of what fc64 costs. Not under ThreadSanitizer: the clones'
// resolver runs while the loader relocates the program, before the
// sanitizer's runtime is up, and its instrumented code crashes there.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VOZODUD_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VOZODUD_VECTOR_CLONES
#endif

VOZODUD_VECTOR_CLONES
void widenValues(const float* from, double* to, size_t values)
{
    convert(from, to, values, [](float value) { return static_cast<double>(value); });
}

VOZODUD_VECTOR_CLONES
void narrowValuesToLink(const double* from, int16_t* to, size_t values)
{
    convert(from, to, values, linkValue);
}

} // namespace

void widen(const float* from, double* to, size_t samples)
{
    widenValues(from, to, 2 * samples);
}

void narrowToLink(const double* from, int16_t* to, size_t samples)
{
    narrowValuesToLink(from, to, 2 * samples);
}

} // namespace vozodud
