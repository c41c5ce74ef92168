#include "virtual_board/mcu_procedures.hpp"

#include <algorithm>
#include <cmath>

namespace virtual_board {
namespace {

// Bandwidth limits of the firmware's filter tunings (RF bandwidth, MHz).
constexpr double rxFilterLowMHz = 1.4, rxFilterHighMHz = 130;
constexpr double txFilterLowMHz = 5, txFilterHighMHz = 130;
// Parameters reach the firmware in thousandths of a MHz, truncated by the
// host: a bandwidth at a limit may arrive one step below it.
constexpr double parameterStepMHz = 0.001;
// Above this the RX baseband uses its high-band low-pass filter.
constexpr double rxHighBandFromMHz = 20;
// Up to this the TX baseband uses its ladder filter, above it the high band.
constexpr double txLadderUpToMHz = 36.8;

unsigned clampCode(double value, unsigned maximum)
{
    return unsigned(std::clamp(std::lround(value), 0l, long(maximum)));
}

bool channelB(ChipPort& chip)
{
    return getField(chip, LMS7param(MAC)) == 2;
}

// The analog DC DACs hold sign and magnitude; bit 15 of the register loads
// the value written with it.
void loadDcDac(ChipPort& chip, uint16_t address, int value, unsigned magnitudeBits)
{
    const unsigned magnitude = std::min<unsigned>(std::abs(value), (1u << magnitudeBits) - 1);
    const uint16_t code = uint16_t(magnitude | (value < 0 ? 1u << magnitudeBits : 0));
    chip.write(address, 0x8000 | code);
    chip.write(address, code);
}

// A real chip's residual errors differ from channel to channel; these small
// fixed offsets stand in for them, so a calibration visibly writes its result.
struct Residuals
{
    int dcI, dcQ, gainI, gainQ, phase;
};

Residuals residuals(bool tx, bool b)
{
    if (tx)
        return b ? Residuals{-9, 14, 2047, 2019, -21} : Residuals{11, -6, 2031, 2047, 17};
    return b ? Residuals{4, -7, 2040, 2047, -12} : Residuals{-5, 3, 2047, 2035, 9};
}

void writeSignedField(ChipPort& chip, const LMS7Parameter& field, int value)
{
    const unsigned width = field.msb - field.lsb + 1;
    setField(chip, field, unsigned(value) & ((1u << width) - 1));
}

} // namespace

uint8_t tuneRxFilter(ChipPort& chip, double bandwidthMHz)
{
    if (bandwidthMHz < rxFilterLowMHz - parameterStepMHz || bandwidthMHz > rxFilterHighMHz)
        return mcuRxFilterOutOfRange;
    const bool highBand = bandwidthMHz > rxHighBandFromMHz;
    setField(chip, LMS7param(PD_LPFH_RBB), highBand ? 0 : 1);
    setField(chip, LMS7param(PD_LPFL_RBB), highBand ? 1 : 0);
    setField(chip, LMS7param(INPUT_CTL_PGA_RBB), highBand ? 1 : 0);
    if (highBand)
    {
        setField(chip, LMS7param(C_CTL_LPFH_RBB), clampCode(255 * rxHighBandFromMHz / bandwidthMHz, 255));
        setField(chip, LMS7param(RCC_CTL_LPFH_RBB), clampCode(bandwidthMHz / 25, 7));
    }
    else
    {
        setField(chip, LMS7param(C_CTL_LPFL_RBB), clampCode(2047 * rxFilterLowMHz / bandwidthMHz, 2047));
        setField(chip, LMS7param(RCC_CTL_LPFL_RBB), clampCode(bandwidthMHz / 4, 7));
    }
    setField(chip, LMS7param(CFB_TIA_RFE), clampCode(3000 / bandwidthMHz, 4095));
    setField(chip, LMS7param(CCOMP_TIA_RFE), clampCode(bandwidthMHz / 10, 15));
    return mcuSuccess;
}

uint8_t tuneTxFilter(ChipPort& chip, double bandwidthMHz)
{
    if (bandwidthMHz < txFilterLowMHz - parameterStepMHz || bandwidthMHz > txFilterHighMHz)
        return mcuTxFilterOutOfRange;
    const bool ladder = bandwidthMHz <= txLadderUpToMHz;
    setField(chip, LMS7param(PD_LPFH_TBB), ladder ? 1 : 0);
    setField(chip, LMS7param(PD_LPFLAD_TBB), ladder ? 0 : 1);
    setField(chip, LMS7param(PD_LPFS5_TBB), ladder ? 0 : 1);
    if (ladder)
    {
        setField(chip, LMS7param(RCAL_LPFLAD_TBB), clampCode(255 * bandwidthMHz / txLadderUpToMHz, 255));
        setField(chip, LMS7param(CCAL_LPFLAD_TBB), clampCode(31 * txFilterLowMHz / bandwidthMHz, 31));
    }
    else
    {
        setField(chip, LMS7param(RCAL_LPFH_TBB),
                 clampCode(255 * (bandwidthMHz - txLadderUpToMHz) / (txFilterHighMHz - txLadderUpToMHz), 255));
    }
    return mcuSuccess;
}

uint8_t calibrateRx(ChipPort& chip)
{
    const bool b = channelB(chip);
    const Residuals r = residuals(false, b);
    loadDcDac(chip, b ? 0x05C9 : 0x05C7, r.dcI, 6);
    loadDcDac(chip, b ? 0x05CA : 0x05C8, r.dcQ, 6);
    setField(chip, LMS7param(GCORRI_RXTSP), unsigned(r.gainI));
    setField(chip, LMS7param(GCORRQ_RXTSP), unsigned(r.gainQ));
    writeSignedField(chip, LMS7param(IQCORR_RXTSP), r.phase);
    return mcuSuccess;
}

uint8_t calibrateTx(ChipPort& chip)
{
    const bool b = channelB(chip);
    const Residuals r = residuals(true, b);
    loadDcDac(chip, b ? 0x05C5 : 0x05C3, r.dcI, 10);
    loadDcDac(chip, b ? 0x05C6 : 0x05C4, r.dcQ, 10);
    setField(chip, LMS7param(GCORRI_TXTSP), unsigned(r.gainI));
    setField(chip, LMS7param(GCORRQ_TXTSP), unsigned(r.gainQ));
    writeSignedField(chip, LMS7param(IQCORR_TXTSP), r.phase);
    writeSignedField(chip, LMS7param(DCCORRI_TXTSP), r.dcI / 2);
    writeSignedField(chip, LMS7param(DCCORRQ_TXTSP), r.dcQ / 2);
    return mcuSuccess;
}

} // namespace virtual_board
