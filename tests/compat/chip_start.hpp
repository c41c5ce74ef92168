#pragma once
// Starts one LMS7002M the way the device starts it (reset, defaults, clock
// generator at 80 MHz, TSP at 20 MHz) with both sides at one sample rate,
// receivers tuned to 100 MHz at the virtual board's reference gain.

#include <LMS7002M.h>
#include <LMS7002M_parameters.h>

#include <cmath>
#include <cstddef>
#include <stdexcept>

namespace compat_test {

inline void selectSide(lime::LMS7002M& chip, size_t channel)
{
    chip.SetActiveChannel(channel % 2 ? lime::LMS7002M::ChB : lime::LMS7002M::ChA);
}

// rateHz: 20 MHz / 2^k, k from 1 to 5.
inline void startChip(lime::LMS7002M& chip, double rateHz)
{
    const int code = static_cast<int>(std::lround(std::log2(20e6 / rateHz))) - 1;
    if (chip.ResetChip() != 0 || chip.SoftReset() != 0 || chip.UploadAll() != 0)
        throw std::runtime_error("chip start-up failed");
    chip.Modify_SPI_Reg_bits(LMS7param(EN_ADCCLKH_CLKGN), 0);
    chip.Modify_SPI_Reg_bits(LMS7param(CLKH_OV_CLKL_CGEN), 2);
    chip.SetFrequencyCGEN(80e6);
    for (size_t side = 0; side < 2; ++side)
    {
        selectSide(chip, side);
        chip.EnableChannel(true, true);
        chip.EnableChannel(false, true);
        chip.SetInterfaceFrequency(80e6, code, code);
        chip.Modify_SPI_Reg_bits(LMS7param(G_LNA_RFE), 2);
        chip.Modify_SPI_Reg_bits(LMS7param(G_TIA_RFE), 1);
        chip.Modify_SPI_Reg_bits(LMS7param(G_PGA_RBB), 0);
    }
    selectSide(chip, 0);
    chip.SetFrequencySX(false, 100e6);
    chip.SetFrequencySX(true, 100e6);
}

} // namespace compat_test
