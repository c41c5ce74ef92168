#pragma once
// Chip calls that LimeSuite 22.09 renamed or dropped, with the meaning the
// module relies on. Each states what it maps to.

#include <LMS7002M.h>

#include <cstddef>

namespace lime_compat {

// Tunes the active side's receive analog filters; 0 on success.
int TuneRxFilterWithCaching(lime::LMS7002M& chip, double bandwidth);
// Tunes the active side's transmit analog filters; 0 on success.
int TuneTxFilterWithCaching(lime::LMS7002M& chip, double bandwidth);
// Transmit DC correction of the active side.
int SetTxDCOffset(lime::LMS7002M& chip, double I, double Q);

// The self-calibration bracket: entered on construction, left on
// destruction, nests per chip.
class SelfCalState
{
public:
    explicit SelfCalState(lime::LMS7002M* chip);
    ~SelfCalState();
    SelfCalState(const SelfCalState&) = delete;
    SelfCalState& operator=(const SelfCalState&) = delete;

private:
    lime::LMS7002M* chip;
};

} // namespace lime_compat
