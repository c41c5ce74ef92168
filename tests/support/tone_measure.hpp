#pragma once
// Where a received tone is and how strong: a single-bin DFT and a search over
// a grid of bins, for tests that look at what the virtual antenna delivers.

#include <cmath>
#include <complex>
#include <cstddef>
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

} // namespace vozodud_test
