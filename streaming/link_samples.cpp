#include "streaming/link_samples.hpp"

namespace vozodud {
namespace {

// Full scale of the library's 12-bit link, which every stream of the module
// uses, and the shift that takes it to 16 bits.
constexpr float linkFullScale = 2047.0f;
constexpr unsigned sc16Shift = 4;

inline int16_t sc16Value(int16_t link)
{
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint16_t>(link) << sc16Shift));
}

// A division, not a product with the reciprocal: the library divides, and
// the two differ in the last bit for some values.
inline double fc64Value(int16_t link)
{
    return static_cast<double>(static_cast<float>(link) / linkFullScale);
}

// The product with full scale, truncated toward zero to 32 bits, of which
// the link keeps the low 16. A product 32 bits cannot hold (NaN included)
// becomes the processor's "indefinite" integer, whose low 16 bits are zero.
inline int16_t linkValue(double value)
{
    const float scaled = static_cast<float>(value) * linkFullScale;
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

// Built twice, for AVX2 and for any x86-64, the loader picking the one the
// processor runs: the wider vectors convert several times as fast. Not under
// ThreadSanitizer: the clones' resolver runs while the loader relocates the
// program, before the sanitizer's runtime is up, and its instrumented code
// crashes there.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VOZODUD_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VOZODUD_VECTOR_CLONES
#endif

VOZODUD_VECTOR_CLONES
void linkValuesToSc16(int16_t* values, size_t count)
{
    convert(values, values, count, sc16Value);
}

VOZODUD_VECTOR_CLONES
void linkValuesToFc64(const int16_t* __restrict from, double* __restrict to, size_t count)
{
    convert(from, to, count, fc64Value);
}

VOZODUD_VECTOR_CLONES
void fc64ValuesToLink(const double* __restrict from, int16_t* __restrict to, size_t count)
{
    convert(from, to, count, linkValue);
}

} // namespace

void linkToSc16(int16_t* values, size_t samples)
{
    linkValuesToSc16(values, 2 * samples);
}

void linkToFc64(const int16_t* from, double* to, size_t samples)
{
    linkValuesToFc64(from, to, 2 * samples);
}

void fc64ToLink(const double* from, int16_t* to, size_t samples)
{
    fc64ValuesToLink(from, to, 2 * samples);
}

} // namespace vozodud
