#include "streaming/fc64_scratch.hpp"

namespace vozodud {
namespace {

// In blocks of a fixed length, which the compiler turns into vector
// instructions; the rest one by one. Built twice, for AVX2 and for any
// x86-64, the loader picking the one the processor runs: the wider vectors
// convert about three times as fast, which is most of what fc64 costs.
template <class From, class To>
inline void convert(const From* __restrict from, To* __restrict to, size_t values)
{
    constexpr size_t block = 16;
    size_t i = 0;
    for (; i + block <= values; i += block)
        for (size_t k = 0; k < block; ++k)
            to[i + k] = static_cast<To>(from[i + k]);
    for (; i < values; ++i)
        to[i] = static_cast<To>(from[i]);
}

// Not under ThreadSanitizer: the clones' resolver runs while the loader
// relocates the program, before the sanitizer's runtime is up, and its
// instrumented code crashes there.
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VOZODUD_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define VOZODUD_VECTOR_CLONES
#endif

VOZODUD_VECTOR_CLONES
void widenValues(const float* from, double* to, size_t values)
{
    convert(from, to, values);
}

VOZODUD_VECTOR_CLONES
void narrowValues(const double* from, float* to, size_t values)
{
    convert(from, to, values);
}

} // namespace

void Fc64Scratch::widen(const float* from, double* to, size_t samples)
{
    widenValues(from, to, 2 * samples);
}

void Fc64Scratch::narrow(const double* from, float* to, size_t samples)
{
    narrowValues(from, to, 2 * samples);
}

} // namespace vozodud
