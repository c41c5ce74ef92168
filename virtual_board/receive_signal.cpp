#include "virtual_board/receive_signal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

namespace virtual_board {
namespace {

constexpr double twoPi = 6.283185307179586;

// Unit-variance Gaussian values, drawn once; a fast generator indexes them,
// so noise costs no transcendental call per sample.
constexpr unsigned noiseTableBits = 12;
const std::array<double, 1u << noiseTableBits>& gaussianTable()
{
    static const auto table = [] {
        std::array<double, 1u << noiseTableBits> values{};
        std::mt19937 engine(20221009u);
        std::normal_distribution<double> normal;
        for (auto& v : values)
            v = normal(engine);
        return values;
    }();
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

// Rounds half up without a branch (a sign test mispredicts on noise): once
// clipped, x + 2^15 + 0.5 is positive, so truncation rounds.
int16_t roundAndClip(double x, double limit)
{
    x = std::min(std::max(x, -limit), limit);
    return int16_t(int(x + 32768.5) - 32768);
}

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
    const std::vector<Tone> previous = tones;
    tones.clear();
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
            Tone tone{};
            tone.cyclesPerSample = baseband / chain.sampleRateHz;
            tone.amplitude = limit * dbToAmplitude(carrier.levelDbfs + chain.gainDb);
            tone.stepRe = std::cos(twoPi * tone.cyclesPerSample);
            tone.stepIm = std::sin(twoPi * tone.cyclesPerSample);
            // A retune keeps each carrier's phase, as a real LO change would
            // not restart the signal.
            tone.phaseCycles = tones.size() < previous.size() ? previous[tones.size()].phaseCycles : 0;
            tones.push_back(tone);
        }
        // dBFS of the total noise power; half of it in each component.
        noiseSigma = limit * dbToAmplitude(scenario.noiseFloorDbfs + chain.gainDb) / std::sqrt(2.0);
    }
    phasorRe.assign(tones.size(), 0.0);
    phasorIm.assign(tones.size(), 0.0);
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

    // Phasors start exact at each call and rotate incrementally within it.
    double* re = phasorRe.data();
    double* im = phasorIm.data();
    const size_t toneCount = tones.size();
    for (size_t t = 0; t < toneCount; ++t)
    {
        re[t] = tones[t].amplitude * std::cos(twoPi * tones[t].phaseCycles);
        im[t] = tones[t].amplitude * std::sin(twoPi * tones[t].phaseCycles);
    }

    const auto& gauss = gaussianTable();
    constexpr uint32_t mask = (1u << noiseTableBits) - 1;
    for (size_t n = 0; n < count; ++n)
    {
        double sumRe = 0, sumIm = 0;
        for (size_t t = 0; t < toneCount; ++t)
        {
            sumRe += re[t];
            sumIm += im[t];
            const double r = re[t] * tones[t].stepRe - im[t] * tones[t].stepIm;
            im[t] = re[t] * tones[t].stepIm + im[t] * tones[t].stepRe;
            re[t] = r;
        }
        if (noiseSigma > 0)
        {
            const uint32_t r = nextRandom(noiseState);
            sumRe += noiseSigma * gauss[r & mask];
            sumIm += noiseSigma * gauss[(r >> noiseTableBits) & mask];
        }
        out[n] = {roundAndClip(sumRe, limit), roundAndClip(sumIm, limit)};
    }
    advanceTo(firstSample + count);
}

} // namespace virtual_board
