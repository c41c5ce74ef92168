#pragma once
// The arithmetic of sample rates, apart from the chips: which rates the
// board offers, how one chip clocking makes a rate in both directions, and
// which rates a master clock gives (the clock divided by an integer, as on a
// B210).

#include "limesuite_compat/connection.hpp"

#include <cstdint>
#include <vector>

namespace vozodud {

constexpr double highestRate = 65e6;
// The clock generator's top, as LimeSuite's own rate planning caps it.
constexpr double highestMasterClock = 640e6;
constexpr double initialClockGenerator = 80e6;

// The lowest rate the board's sample interface can carry: 100 kS/s, or
// 2.5 MS/s where LimeSuite programs the FPGA's interface PLLs for every rate
// (the LimeSDR-QPCIe's FPGA: no PLL input below 5 MHz, and the interface
// clock runs at twice the sample rate).
double lowestRateOf(const lime_compat::DeviceInfo& info);

// One clocking for both directions and both sides of a chip: the TSP clocks
// of both directions at a quarter of the clock generator (EN_ADCCLKH_CLKGN 0,
// CLKH_OV_CLKL_CGEN 2), each divided by the same power of two.
struct ClockPlan
{
    double clockGenerator;
    uint8_t factorCode; // the TSP factor is 2^(code + 1)
    double tspClock() const { return clockGenerator / 4.0; }
};

// The plan for a rate in the board's range: the smallest factor that keeps
// the clock generator at or above the 80 MHz the construction starts it at
// (TSP clocks of 20 MHz and more), 32 where none does. One rate, one plan,
// whatever ran before.
ClockPlan planClocks(double rate);

// What to ask LimeSuite for so that the clock generator lands at or just
// above the planned frequency (less than one fractional step, under 1 Hz at
// any rate), and where it lands: LimeSuite truncates its fractional divider,
// which would leave every rate a little below the one planned, and the
// two-chip board's FPGA refuses an interface clock a hair under 5 MHz.
struct ClockGeneratorSetting
{
    double request;
    double landing;
};
ClockGeneratorSetting clockGeneratorSetting(double clock, double referenceClock);

// The division of the clock nearest to the rate, among those in
// [lowest, highestRate]; 0 when none is.
double nearestDivision(double clock, double rate, double lowest);

// Every division of the clock in [lowest, highestRate], ascending.
std::vector<double> divisions(double clock, double lowest);

// Throws uhd::value_error naming "master_clock_rate" when the clock is
// outside [lowest, highestMasterClock] or not a number.
void checkMasterClockRate(double clock, double lowest);

} // namespace vozodud
