#include "virtual_board/tsp_mixer.hpp"

#include <algorithm>
#include <cmath>
#include <complex>

namespace virtual_board {
namespace {

unsigned field(uint16_t value, unsigned msb, unsigned lsb)
{
    return (value >> lsb) & ((1u << (msb - lsb + 1)) - 1);
}

int16_t roundAndClip(double x, double limit)
{
    return int16_t(std::lround(std::min(std::max(x, -limit), limit)));
}

} // namespace

double mixerShiftHz(const RegisterReader& read, bool transmit, int bank)
{
    // CMIX_BYP and CMIX_SC share one register: 0x0208 (TXTSP), 0x040C (RXTSP).
    const uint16_t mixer = read(transmit ? 0x0208 : 0x040C, bank);
    if (field(mixer, transmit ? 8 : 7, transmit ? 8 : 7) != 0) // CMIX_BYP
        return 0;
    // MODE 1 (phase mode) runs on the first frequency word; 0 picks SEL.
    const uint16_t base = transmit ? 0x0240 : 0x0440;
    const uint16_t select = read(base, bank);
    const unsigned index = field(select, 0, 0) ? 0 : field(select, 4, 1);
    const uint32_t word = (uint32_t(read(base + 2 + 2 * index, bank)) << 16)
                        | read(base + 3 + 2 * index, bank);
    const double ncoHz = tspClockHz(read, transmit) * (word / 4294967296.0);
    bool down = field(mixer, 13, 13) != 0; // CMIX_SC
    if (!transmit && field(read(0x002F, 0), 5, 0) == 0) // MASK
        down = !down;
    return down ? -ncoHz : ncoHz;
}

void shiftSamples(packet::Iq* samples, size_t count, uint64_t firstSample, double cyclesPerSample,
                  int16_t limit)
{
    // The start phase from the sample time itself, then one rotation a
    // sample: within a packet the rounding cannot build up.
    const double startCycles = cyclesPerSample * double(firstSample);
    std::complex<double> phasor = std::polar(1.0, 2 * M_PI * (startCycles - std::floor(startCycles)));
    const std::complex<double> step = std::polar(1.0, 2 * M_PI * cyclesPerSample);
    for (size_t k = 0; k < count; ++k)
    {
        const std::complex<double> x = std::complex<double>(samples[k].i, samples[k].q) * phasor;
        samples[k] = {roundAndClip(x.real(), limit), roundAndClip(x.imag(), limit)};
        phasor *= step;
    }
}

} // namespace virtual_board
