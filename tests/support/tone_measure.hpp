#pragma once
// Where a received tone is and how strong: a single-bin DFT and a search over
// a grid of bins, for tests that look at what the virtual antenna delivers;
// and a spectrum, for what lies beside the tone.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdlib>
#include <utility>
#include <vector>

namespace vozodud_test {

using Samples = std::vector<std::complex<float>>;

// Amplitude of the component at `frequencyHz` (a single-bin DFT).
inline double toneAmplitude(const Samples& x, double frequencyHz, double rateHz)
{
    std::complex<double> sum = 0;
    const double w = -2 * M_PI * frequencyHz / rateHz;
    for (size_t n = 0; n < x.size(); ++n)
        sum += std::complex<double>(x[n]) * std::polar(1.0, w * double(n));
    return std::abs(sum) / double(x.size());
}

// The strongest frequency on a grid of `stepHz` across the band.
inline double strongestFrequency(const Samples& x, double rateHz, double stepHz)
{
    double best = 0, bestAmplitude = -1;
    for (double f = -rateHz / 2 + stepHz; f < rateHz / 2; f += stepHz)
    {
        const double a = toneAmplitude(x, f, rateHz);
        if (a > bestAmplitude)
        {
            bestAmplitude = a;
            best = f;
        }
    }
    return best;
}

// A Hann-windowed spectrum of the first `size` samples (a power of two), in
// FFT order, each bin's power scaled so that a tone of amplitude A on a bin
// reads A² there. Summed over all bins, a signal of total power P reads
// 1.5 P (the window's noise bandwidth, in bins).
inline std::vector<double> hannPowerSpectrum(const Samples& x, size_t size)
{
    std::vector<std::complex<double>> bins(size);
    double windowSum = 0;
    for (size_t n = 0; n < size && n < x.size(); ++n) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(n) / double(size));
        bins[n] = w * std::complex<double>(x[n]);
        windowSum += w;
    }
    for (size_t i = 1, j = 0; i < size; ++i) { // bit-reversed order
        size_t bit = size >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(bins[i], bins[j]);
    }
    for (size_t length = 2; length <= size; length <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2 * M_PI / double(length));
        for (size_t start = 0; start < size; start += length) {
            std::complex<double> twiddle = 1;
            for (size_t k = 0; k < length / 2; ++k, twiddle *= step) {
                const std::complex<double> odd = twiddle * bins[start + k + length / 2];
                bins[start + k + length / 2] = bins[start + k] - odd;
                bins[start + k] += odd;
            }
        }
    }
    std::vector<double> power(size);
    for (size_t k = 0; k < size; ++k)
        power[k] = std::norm(bins[k]) / (windowSum * windowSum);
    return power;
}

// The power of a tone and of everything else across the band, from a
// Hann-windowed spectrum: the tone's main lobe (a few bins each side of its
// frequency), and all other bins, made up for the bins the lobe takes.
struct ToneAndNoise
{
    double tonePower;
    double noisePower;
};

inline ToneAndNoise toneAndNoise(const Samples& x, double frequencyHz, double rateHz, size_t size)
{
    constexpr long lobe = 3;
    constexpr double hannNoiseBandwidth = 1.5;
    const std::vector<double> power = hannPowerSpectrum(x, size);
    const long n = long(size);
    const long toneBin = long(std::lround(frequencyHz / rateHz * double(size)));
    double tone = 0, rest = 0;
    for (long k = 0; k < n; ++k) {
        long distance = std::labs(k - ((toneBin % n) + n) % n);
        distance = std::min(distance, n - distance);
        (distance <= lobe ? tone : rest) += power[size_t(k)];
    }
    const double restBins = double(n - (2 * lobe + 1));
    return {tone / hannNoiseBandwidth, rest / hannNoiseBandwidth * double(n) / restBins};
}

} // namespace vozodud_test
