#include "virtual_board/receive_signal.hpp"

#include <algorithm>
#include <cmath>
#include <random>

namespace virtual_board {
namespace {

constexpr double twoPi = 6.283185307179586;

// Unit-variance Gaussian values, drawn once. Each block reads a stretch of
// them from a random start, so noise costs one load per component. Never
// destroyed, as the boards that read it (virtual_board/boards.cpp).
constexpr unsigned noiseTableBits = 16;
constexpr uint32_t noiseMask = (1u << noiseTableBits) - 1;
const std::vector<float>& gaussianTable()
{
    static const std::vector<float>& table = *new std::vector<float>([] {
        std::vector<float> values(size_t(1) << noiseTableBits);
        std::mt19937 engine(20221009u);
        std::normal_distribution<float> normal;
        for (auto& v : values)
            v = normal(engine);
        return values;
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
                tone.rotationRe[k] = std::cos(angle);
                tone.rotationIm[k] = std::sin(angle);
            }
            tones.push_back(std::move(tone));
        }
        // dBFS of the total noise power; half of it in each component.
        noiseSigma = limit * dbToAmplitude(scenario.noiseFloorDbfs + chain.gainDb) / std::sqrt(2.0);
    }
    sumRe.assign(blockSamples, 0.0);
    sumIm.assign(blockSamples, 0.0);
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
    double* re = sumRe.data();
    double* im = sumIm.data();
    std::fill(re, re + count, 0.0);
    std::fill(im, im + count, 0.0);
    for (const Tone& tone : tones)
    {
        const double startRe = tone.amplitude * std::cos(twoPi * tone.phaseCycles);
        const double startIm = tone.amplitude * std::sin(twoPi * tone.phaseCycles);
        const double* rotRe = tone.rotationRe.data();
        const double* rotIm = tone.rotationIm.data();
        for (size_t n = 0; n < count; ++n)
        {
            re[n] += startRe * rotRe[n] - startIm * rotIm[n];
            im[n] += startRe * rotIm[n] + startIm * rotRe[n];
        }
    }
    if (noiseSigma > 0)
    {
        const float* gauss = gaussianTable().data();
        const uint32_t startI = nextRandom(noiseState), startQ = nextRandom(noiseState);
        for (size_t n = 0; n < count; ++n)
        {
            re[n] += noiseSigma * gauss[(startI + n) & noiseMask];
            im[n] += noiseSigma * gauss[(startQ + n) & noiseMask];
        }
    }
    for (size_t n = 0; n < count; ++n)
        out[n] = {roundAndClip(re[n], limit), roundAndClip(im[n], limit)};
}

} // namespace virtual_board
