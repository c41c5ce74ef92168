#pragma once
// What one side of a chip's receiver does to the antenna signal, read from
// the registers the hardware holds: which RF frequency lands at 0 Hz, the
// NCO's shift, the rate after decimation and the gain of the analog stages.

#include "virtual_board/synth_math.hpp"

namespace virtual_board {

struct ReceiveChain
{
    double sampleRateHz = 0; // at the sample interface
    double loHz = 0;         // SXR output: RF frequency at 0 Hz before the NCO
    double ncoShiftHz = 0;   // added to every baseband frequency; 0 when bypassed
    double gainDb = 0;       // relative to LNA 2, TIA 1, PGA 0

    bool operator==(const ReceiveChain& other) const;
    bool operator!=(const ReceiveChain& other) const { return !(*this == other); }
};

// bank 0 is chip side A, 1 side B; the synthesizer is SXR for both.
ReceiveChain readReceiveChain(const RegisterReader& read, int bank);

// Gain of the LNA, TIA and PGA field values, in dB above the setting
// LNA 2, TIA 1, PGA 0 (the lowest gain UHD asks for).
double receiveGainDb(unsigned lnaField, unsigned tiaField, unsigned pgaField);

} // namespace virtual_board
