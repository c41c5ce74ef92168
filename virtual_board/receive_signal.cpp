#include "virtual_board/receive_signal.hpp"

#include "common/avx2_dispatch.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>

namespace virtual_board {
namespace {

constexpr double twoPi = 6.283185307179586;

// Unit-variance Gaussian values, drawn once. Each block reads a stretch of
// them from a random start, so noise costs one load per component. The
// first block's worth is repeated past the end, so that a stretch never
// wraps and the loop that reads it vectorises. Never destroyed, as the
// boards that read it (virtual_board/boards.cpp).
constexpr unsigned noiseTableBits = 16;
constexpr uint32_t noiseMask = (1u << noiseTableBits) - 1;
struct GaussianTable
{
    std::vector<float> values;
    float largest = 0; // magnitude: no noise sample goes beyond it
};
const GaussianTable& gaussianTable()
{
    static const GaussianTable& table = *new GaussianTable([] {
        GaussianTable made;
        made.values.resize((size_t(1) << noiseTableBits) + ReceiveSignal::blockSamples);
        std::mt19937 engine(20221009u);
        std::normal_distribution<float> normal;
        for (size_t n = 0; n <= noiseMask; ++n)
        {
            made.values[n] = normal(engine);
            made.largest = std::max(made.largest, std::abs(made.values[n]));
        }
        std::copy(made.values.begin(), made.values.begin() + ReceiveSignal::blockSamples,
                  made.values.begin() + noiseMask + 1);
        return made;
    }());
    return table;
}

uint32_t nextRandom(uint32_t& state)
{
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

double fraction(double x)
{
    return x - std::floor(x);
}

// Eight samples of one component, in the compiler's own vectors: one AVX2
// register, or two SSE ones on any x86-64.
constexpr size_t groupSamples = 8;
static_assert(ReceiveSignal::blockSamples % groupSamples == 0, "a block is whole groups");
typedef float Floats __attribute__((vector_size(groupSamples * sizeof(float))));
typedef int32_t Ints __attribute__((vector_size(groupSamples * sizeof(int32_t))));

inline Floats load(const float* values)
{
    Floats v;
    std::memcpy(&v, values, sizeof v);
    return v;
}

// Clipped where it may reach full scale, then rounded half up without a
// branch (a sign test mispredicts on noise): x + 2^15 + 0.5 is positive, so
// truncation rounds. The result is the value plus 2^15.
template <bool mayClip>
inline Ints roundBiased(Floats x, float limit)
{
    if (mayClip)
    {
        x = x < -limit ? -limit : x;
        x = limit < x ? limit : x;
    }
    return __builtin_convertvector(x + 32768.5f, Ints);
}

// The noise, every tone and the rounding of eight samples, the sums kept in
// registers from the first term to the result.
template <bool mayClip, typename Tones>
inline Ints sumGroup(const Tones& tones, const float* noiseI, const float* noiseQ,
    float noiseSigma, float limit, size_t first)
{
    Floats re = noiseSigma * load(noiseI + first);
    Floats im = noiseSigma * load(noiseQ + first);
    for (const auto& tone : tones)
    {
        const Floats rotRe = load(tone.rotationRe + first);
        const Floats rotIm = load(tone.rotationIm + first);
        re += tone.startRe * rotRe - tone.startIm * rotIm;
        im += tone.startRe * rotIm + tone.startIm * rotRe;
    }
    static_assert(sizeof(packet::Iq) == sizeof(int32_t) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
                  "an Iq is I in the low half of a 32-bit word, Q in the high half");
    // The low 16 bits of a value plus 2^15 are the value's with the top bit
    // flipped: one flip for both halves.
    return ((roundBiased<mayClip>(re, limit) & 0xFFFF) | (roundBiased<mayClip>(im, limit) << 16)) ^
           int32_t(0x80008000);
}

// Inlined into each caller, so that it is compiled for the processor its
// caller is compiled for. The tones come by value: the compiler then knows
// the stores to `out` leave them alone, and keeps a fixed number of them in
// registers. The last group may read past `count`, never past the tables.
template <bool mayClip, typename Tones>
inline void sumAndRound(const Tones tones, const float* noiseI,
    const float* noiseQ, float noiseSigma, float limit, size_t count, packet::Iq* out)
{
    size_t first = 0;
    for (; first + groupSamples <= count; first += groupSamples)
    {
        const Ints iq = sumGroup<mayClip>(tones, noiseI, noiseQ, noiseSigma, limit, first);
        std::memcpy(out + first, &iq, sizeof iq);
    }
    if (first < count)
    {
        const Ints iq = sumGroup<mayClip>(tones, noiseI, noiseQ, noiseSigma, limit, first);
        std::memcpy(out + first, &iq, (count - first) * sizeof(packet::Iq));
    }
}

// A vector's elements without the vector, cheap to pass by value.
template <typename T>
struct Range
{
    const T* first;
    const T* last;
    const T* begin() const { return first; }
    const T* end() const { return last; }
};

double dbToAmplitude(double db)
{
    return std::pow(10.0, db / 20.0);
}

} // namespace

void ReceiveSignal::configure(const Scenario& scenario, unsigned scenarioRevision,
                              const ReceiveChain& chain, packet::SampleWidth width)
{
    if (configured && scenarioRevision == revision && chain == lastChain && width == lastWidth)
        return;
    std::vector<Tone> previous;
    previous.swap(tones);
    limit = packet::fullScale(width);
    noiseSigma = 0;
    if (chain.sampleRateHz > 0)
    {
        const double half = chain.sampleRateHz / 2;
        for (const Carrier& carrier : scenario.carriers)
        {
            const double baseband = carrier.frequencyHz - chain.loHz + chain.ncoShiftHz;
            if (baseband <= -half || baseband >= half) // the decimation filters take it
                continue;
            Tone tone;
            tone.cyclesPerSample = baseband / chain.sampleRateHz;
            tone.amplitude = limit * dbToAmplitude(carrier.levelDbfs + chain.gainDb);
            // A retune keeps each carrier's phase, as a real LO change would
            // not restart the signal.
            tone.phaseCycles = tones.size() < previous.size() ? previous[tones.size()].phaseCycles : 0;
            tone.rotationRe.resize(blockSamples);
            tone.rotationIm.resize(blockSamples);
            for (size_t k = 0; k < blockSamples; ++k)
            {
                const double angle = twoPi * fraction(tone.cyclesPerSample * double(k));
                tone.rotationRe[k] = float(std::cos(angle));
                tone.rotationIm[k] = float(std::sin(angle));
            }
            tones.push_back(std::move(tone));
        }
        // dBFS of the total noise power; half of it in each component.
        noiseSigma = limit * dbToAmplitude(scenario.noiseFloorDbfs + chain.gainDb) / std::sqrt(2.0);
    }
    // Where no component can reach full scale, clipping changes nothing and
    // is left out; the step of margin covers the sums' rounding.
    double peak = double(noiseSigma) * gaussianTable().largest;
    for (const Tone& tone : tones)
        peak += tone.amplitude;
    mayClip = !(peak + 1 < limit);
    configured = true;
    revision = scenarioRevision;
    lastChain = chain;
    lastWidth = width;
}

void ReceiveSignal::advanceTo(uint64_t sample)
{
    const double delta = double(int64_t(sample - nextSample));
    for (Tone& tone : tones)
        tone.phaseCycles = fraction(tone.phaseCycles + fraction(tone.cyclesPerSample * delta));
    nextSample = sample;
}

void ReceiveSignal::generate(uint64_t firstSample, size_t count, packet::Iq* out)
{
    advanceTo(firstSample);
    for (size_t done = 0; done < count;)
    {
        const size_t n = std::min(count - done, blockSamples);
        generateBlock(n, out + done);
        done += n;
        advanceTo(firstSample + done);
    }
}

void ReceiveSignal::generateBlock(size_t count, packet::Iq* out)
{
    const float* noiseI = gaussianTable().values.data() + (nextRandom(noiseState) & noiseMask);
    const float* noiseQ = gaussianTable().values.data() + (nextRandom(noiseState) & noiseMask);
    steps.clear();
    for (const Tone& tone : tones)
        steps.push_back({float(tone.amplitude * std::cos(twoPi * tone.phaseCycles)),
                         float(tone.amplitude * std::sin(twoPi * tone.phaseCycles)),
                         tone.rotationRe.data(), tone.rotationIm.data()});
    const auto sum = [&](const auto& toneSteps) {
        const auto work = [&] {
            if (mayClip)
                sumAndRound<true>(toneSteps, noiseI, noiseQ, noiseSigma, limit, count, out);
            else
                sumAndRound<false>(toneSteps, noiseI, noiseQ, noiseSigma, limit, count, out);
        };
        vectorised::runFastest(work);
    };
    // A single carrier, as the default scenario has, is worth a loop of its
    // own: a count known to the compiler keeps its phasor in registers.
    if (steps.size() == 1)
        sum(std::array<ToneStep, 1>{steps[0]});
    else
        sum(Range<ToneStep>{steps.data(), steps.data() + steps.size()});
}

} // namespace virtual_board
