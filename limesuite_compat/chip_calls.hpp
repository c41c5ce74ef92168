#pragma once
// Chip calls that LimeSuite 22.09 renamed or dropped, with the meaning the
// module relies on. Each states what it maps to.

#include <LMS7002M.h>

#include <cstddef>

namespace lime_compat {

// Tunes the active side's receive analog filters; 0 on success.
// 22.09: LMS7002M::TuneRxFilter (the caching variant is declared, never defined).
int TuneRxFilterWithCaching(lime::LMS7002M& chip, double bandwidth);
// Tunes the active side's transmit analog filters; 0 on success.
// 22.09: LMS7002M::TuneTxFilter (the caching variant is declared, never defined).
int TuneTxFilterWithCaching(lime::LMS7002M& chip, double bandwidth);
// Transmit DC correction of the active side.
// 22.09: LMS7002M::SetDCOffset(true, I, Q).
int SetTxDCOffset(lime::LMS7002M& chip, double I, double Q);

// The self-calibration bracket: entered on construction, left on
// destruction, nests per chip.
// 22.09: none; it dropped Enter/ExitSelfCalibration, and nothing in it waits
// on the bracket. The depth is kept here, per chip, for whoever asks.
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

// How many brackets are open on the chip.
size_t SelfCalDepth(const lime::LMS7002M* chip);

} // namespace lime_compat
