#pragma once
// The VCO comparators of CGEN, SXR and SXT. A VCO's free-running frequency
// rises linearly with its capacitor bank setting (CSW) across a band somewhat
// wider than the range LimeSuite's tables accept; the PLL's tuning voltage
// stays between the comparator thresholds only while that frequency lies
// within a few CSW steps of the target the dividers ask for.

namespace virtual_board {

struct VcoBand
{
    double lowHz;  // at CSW 0
    double highHz; // at CSW 255
};

constexpr VcoBand cgenVcoBand{1.80e9, 3.10e9};
// VCOL, VCOM, VCOH, indexed by SEL_VCO.
constexpr VcoBand sxVcoBands[3] = {{3.60e9, 5.45e9}, {4.75e9, 6.95e9}, {6.10e9, 7.95e9}};

// Comparator pair as the register holds it (CMPHO << 1 | CMPLO): 0 while the
// setting is too low for the target, 2 in range, 3 too high.
unsigned vcoComparators(const VcoBand& band, unsigned csw, double targetHz);

} // namespace virtual_board
