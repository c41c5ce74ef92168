#pragma once
// The buffer an "fc64" streamer passes to the library in place of the
// application's 64-bit floats: 32-bit floats on receive, link-ready 12-bit
// integers on transmit. One per streamer, grown to the largest call seen and
// then reused, so the data path does not allocate per call.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace vozodud {

template <class Value>
class Fc64Scratch
{
public:
    // Sized for `samples` from the start (at least one, so the buffer exists).
    explicit Fc64Scratch(size_t samples) { values(samples > 0 ? samples : 1); }

    // Room for `samples` I/Q pairs; null when it cannot be had (the data
    // path reports that instead of throwing).
    Value* values(size_t samples) noexcept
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
    std::vector<Value> buffer;
};

// The library's 32-bit floats to the application's 64-bit ones, I and Q alike.
void widen(const float* from, double* to, size_t samples);

// The application's 64-bit floats to the integers the library puts on its
// 12-bit link, the values its own 32-bit float path makes of the same
// numbers: the streamer's one pass replaces the library's conversion.
void narrowToLink(const double* from, int16_t* to, size_t samples);

} // namespace vozodud
