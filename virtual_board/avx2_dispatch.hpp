#pragma once
// The board's per-sample loops exist for AVX2 and for any x86-64, chosen at
// the first call: the wider vectors make a packet about twice as fast.

namespace virtual_board {

#if defined(__x86_64__)
inline bool processorHasAvx2()
{
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2;
}

// `work`, inlined here (flatten: the compiler would rather call a work this
// large) and so compiled for AVX2.
template <class Work>
__attribute__((target("avx2"), flatten)) void runForAvx2(const Work& work)
{
    work();
}
#endif

// `avx2Work` where the processor has AVX2, `otherWork` elsewhere.
template <class Avx2Work, class OtherWork>
void runFastest(const Avx2Work& avx2Work, const OtherWork& otherWork)
{
#if defined(__x86_64__)
    if (processorHasAvx2())
        return runForAvx2(avx2Work);
#endif
    otherWork();
}

} // namespace virtual_board
