#pragma once
// Signal checks the streaming tests share: is a tone where it should be,
// and how strong is what was received.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace streaming_test {

using Samples = std::vector<std::complex<float>>;

// Share of the signal's power that sits at the given frequency (cycles per
// sample): near 1 for a clean tone there, near 0 for noise or another tone.
// Judged over blocks of 1024 samples, so a tone a few parts per million off
// (synthesizer and rate rounding) still counts as there.
inline double toneShare(const std::complex<float>* samples, size_t count, double cyclesPerSample)
{
    constexpr size_t block = 1024;
    double shares = 0.0;
    size_t blocks = 0;
    for (size_t start = 0; start < count; start += block) {
        const size_t length = std::min(block, count - start);
        if (length < block && blocks > 0)
            break; // a short tail says little
        std::complex<double> sum = 0.0;
        double power = 0.0;
        for (size_t i = 0; i < length; ++i) {
            const std::complex<double> x(samples[start + i]);
            sum += x * std::polar(1.0, -2.0 * M_PI * cyclesPerSample * double(i));
            power += std::norm(x);
        }
        shares += power > 0.0 ? std::norm(sum) / (double(length) * power) : 0.0;
        ++blocks;
    }
    return blocks ? shares / double(blocks) : 0.0;
}

inline double meanMagnitude(const std::complex<float>* samples, size_t count)
{
    double sum = 0.0;
    for (size_t i = 0; i < count; ++i)
        sum += std::abs(samples[i]);
    return count ? sum / double(count) : 0.0;
}

} // namespace streaming_test
