#pragma once
// The complex mixers (CMIX) of the chip's transmit and receive signal
// processors: the frequency shift their registers program on one side, and
// that shift applied to samples, for the loopback.

#include "virtual_board/packet_format.hpp"
#include "virtual_board/synth_math.hpp"

#include <cstddef>
#include <cstdint>

namespace virtual_board {

// Added to every baseband frequency passing the mixer of that direction on
// side `bank` (0 = A, 1 = B); 0 when bypassed. The sign is the one
// LimeSuite's NCO call writes and reads (LMS7_Device::SetNCOFreq): the
// spectrum-control bit means "down", and on the receive side of a chip
// whose MASK is 0 it means "up".
double mixerShiftHz(const RegisterReader& read, bool transmit, int bank);

// Moves `count` samples that sit at hardware sample times firstSample... up
// by `cyclesPerSample`; the phase follows sample time, so consecutive calls
// join without a step. Clipped at `limit`.
void shiftSamples(packet::Iq* samples, size_t count, uint64_t firstSample, double cyclesPerSample,
                  int16_t limit);

} // namespace virtual_board
