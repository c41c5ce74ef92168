#pragma once
// What the calibration firmware's procedures leave in the chip: the filter
// tunings and the DC/IQ calibrations, each returning the MCU's status code.

#include "virtual_board/chip_port.hpp"

#include <cstdint>

namespace virtual_board {

// Status codes the firmware reports in register 0x0001.
enum McuStatus : uint8_t
{
    mcuSuccess = 0,
    mcuError = 1,
    mcuRxFilterOutOfRange = 8,
    mcuTxFilterOutOfRange = 10,
    mcuProcedureDisabled = 11,
};

// The channel a procedure works on is the one MAC selects (1 = A, 2 = B).
uint8_t tuneRxFilter(ChipPort& chip, double bandwidthMHz);
uint8_t tuneTxFilter(ChipPort& chip, double bandwidthMHz);
uint8_t calibrateRx(ChipPort& chip);
uint8_t calibrateTx(ChipPort& chip);

} // namespace virtual_board
