#pragma once
// Samples as the library's 12-bit link carries them, which the library hands
// over and takes unconverted when a stream's format is the link's own, and
// the streamer's conversions between them and the application's formats.
// Each gives, bit for bit, what the library's own conversion gives, in one
// vectorised pass where the library makes one sample at a time.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace vozodud {

// The link samples an "fc32" or "fc64" streamer passes to the library in
// place of the application's floats. One per streamer, grown to the largest call
// seen and then reused, so the data path does not allocate per call.
class LinkScratch
{
public:
    // Sized for `samples` from the start (at least one, so the buffer exists).
    explicit LinkScratch(size_t samples) { values(samples > 0 ? samples : 1); }

    // Room for `samples` I/Q pairs; null when it cannot be had (the data
    // path reports that instead of throwing).
    int16_t* values(size_t samples) noexcept
    {
        try {
            if (buffer.size() < 2 * samples)
                buffer.resize(2 * samples);
        } catch (const std::exception&) {
            return nullptr;
        }
        return buffer.data();
    }

private:
    std::vector<int16_t> buffer;
};

// What the library multiplies floats by on its way to each link format: the
// 12-bit link every stream of the module runs, and the 16-bit one.
constexpr float link12FullScale = 2047.0f;
constexpr float link16FullScale = 32767.0f;

// To "sc16", in place: the link's values scaled up to 16-bit full scale.
void linkToSc16(int16_t* values, size_t samples);
// To "fc32": the library's 32-bit floats of full scale 1.0.
void linkToFc32(const int16_t* from, float* to, size_t samples);
// To "fc64": the library's 32-bit floats of full scale 1.0, widened.
void linkToFc64(const int16_t* from, double* to, size_t samples);
// From "fc32": what the library's 32-bit float path puts on a link of
// `fullScale` for the same numbers, down to truncation toward zero and
// values past full scale.
void fc32ToLink(const float* from, int16_t* to, size_t samples, float fullScale);
// From "fc64": the same, each number first rounded to a 32-bit float.
void fc64ToLink(const double* from, int16_t* to, size_t samples, float fullScale);

} // namespace vozodud
