#pragma once
// The per-sample loops, the streamers' conversions as the virtual board's
// signal and packing, exist for AVX2 and for any x86-64, chosen at the first
// call: a build for any x86-64 still runs them as wide as the processor
// allows. Header only, so that the module and the board share it without
// either linking the other's code.

namespace vectorised {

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

// The same work either way, the compiler's vectors only differing.
template <class Work>
void runFastest(const Work& work)
{
    runFastest(work, work);
}

} // namespace vectorised
