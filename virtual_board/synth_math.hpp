#pragma once
// Frequencies the chip derives from its register values: the one formula
// both the control plane (VCO comparators) and the data plane (sample
// timing) use, so the two can never disagree about what a register means.

#include <cstdint>
#include <functional>

namespace virtual_board {

// Reads one chip register as the hardware holds it; bank 0 is channel A
// (SXR for the synthesizer registers), bank 1 channel B (SXT).
using RegisterReader = std::function<uint16_t(uint16_t address, int bank)>;

// The crystal every virtual board feeds its chips with.
constexpr double referenceClockHz = 30.72e6;

// CGEN: VCO and output of the clock generator.
double cgenVcoHz(const RegisterReader& read, double referenceHz = referenceClockHz);
double cgenOutputHz(const RegisterReader& read, double referenceHz = referenceClockHz);

// SXR (transmit = false) or SXT (transmit = true): VCO and LO output.
double sxVcoHz(const RegisterReader& read, bool transmit, double referenceHz = referenceClockHz);
double sxOutputHz(const RegisterReader& read, bool transmit, double referenceHz = referenceClockHz);

// Clock of the RX or TX signal processor, derived from CGEN.
double tspClockHz(const RegisterReader& read, bool transmit, double referenceHz = referenceClockHz);

// Sample rate at the digital interface of one chip side (bank 0 = A, 1 = B)
// for one direction: the TSP clock after the decimation or interpolation
// programmed on that side.
double interfaceSampleRateHz(const RegisterReader& read, bool transmit, int bank,
                             double referenceHz = referenceClockHz);

// Samples per second that cross the chip's sample interface in one
// direction, for both sides: half the interface clock (MCLK2 receive, MCLK1
// transmit), taken from the TSP clock MCLKxSRC names, through that clock's
// TSPCLKA divider unless bypassed. This clock, not one side's decimation,
// sets the pace of the FPGA's sample counter.
double linkSampleRateHz(const RegisterReader& read, bool transmit, double referenceHz = referenceClockHz);

} // namespace virtual_board
