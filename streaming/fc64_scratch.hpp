#pragma once
// The 32-bit float buffer an "fc64" streamer passes to the library in place
// of the application's 64-bit floats. One per streamer, grown to the largest
// call seen and then reused, so the data path does not allocate per call.

#include <cstddef>
#include <exception>
#include <vector>

namespace vozodud {

class Fc64Scratch
{
public:
    // Sized for `samples` from the start (at least one, so the buffer exists).
    explicit Fc64Scratch(size_t samples) { floats(samples > 0 ? samples : 1); }

    // Room for `samples` I/Q pairs; null when it cannot be had (the data
    // path reports that instead of throwing).
    float* floats(size_t samples) noexcept
    {
        try {
            if (buffer.size() < 2 * samples)
                buffer.resize(2 * samples);
        } catch (const std::exception&) {
            return nullptr;
        }
        return buffer.data();
    }

    // Between the application's 64-bit floats and the library's 32-bit
    // ones, I and Q alike (fc64_scratch.cpp).
    static void widen(const float* from, double* to, size_t samples);
    static void narrow(const double* from, float* to, size_t samples);

private:
    std::vector<float> buffer;
};

} // namespace vozodud
