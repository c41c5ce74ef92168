#include "virtual_board/mcu_model.hpp"

#include "virtual_board/mcu_procedures.hpp"

namespace virtual_board {
namespace {

// Register 0x0002: bits 1:0 programming mode, bit 2 parameter strobe,
// bit 3 procedure start. Register 0x0003: bit 0 write buffer empty,
// bit 6 programmed.
constexpr uint16_t modeBits = 0x3;
constexpr uint16_t parameterStrobe = 1 << 2;
constexpr uint16_t procedureStart = 1 << 3;
constexpr uint16_t bufferEmpty = 1 << 0;
constexpr uint16_t programmedFlag = 1 << 6;

constexpr size_t sramSize = 16 * 1024;
constexpr unsigned modeSram = 2;
constexpr unsigned modeEepromAndSram = 1;

// Procedure numbers of the calibration firmware.
constexpr uint8_t procTxCalibration = 1;
constexpr uint8_t procRxCalibration = 2;
constexpr uint8_t procBandwidth = 3;
constexpr uint8_t procReferenceClock = 4;
constexpr uint8_t procRxFilter = 5;
constexpr uint8_t procTxFilter = 6;
constexpr uint8_t procProxyWrite = 7;
constexpr uint8_t procProxyRead = 8;
constexpr uint8_t procLoopbackPair = 9;
constexpr uint8_t procAgc = 10;
constexpr uint8_t procTxCalibrationExternal = 17;
constexpr uint8_t procRxCalibrationExternal = 18;
constexpr uint8_t procProgramId = 255;
// What procedure 255 answers for the DC/IQ calibration image.
constexpr uint8_t calibrationImageId = 5;

bool rose(uint16_t previous, uint16_t value, uint16_t bit)
{
    return !(previous & bit) && (value & bit);
}

} // namespace

void Mcu::reset()
{
    loading = false;
    running = false;
    programBytes = 0;
    status = 0;
    spiGranted = false;
    parameterBytes = {};
    referenceMHz = 0;
    bandwidthMHz = 0;
}

void Mcu::write(uint16_t address, uint16_t value, uint16_t previous)
{
    switch (address)
    {
    case 0x0002:
        if ((value & modeBits) == 0)
            reset(); // mode 0 holds the MCU in reset
        else if ((previous & modeBits) == 0)
            startProgramming(value & modeBits);
        if (rose(previous, value, parameterStrobe))
            takeParameterByte(uint8_t(chip.read(0x0000)));
        if (rose(previous, value, procedureStart))
            runProcedure(uint8_t(chip.read(0x0000)));
        break;
    case 0x0004:
        takeProgramByte();
        break;
    case 0x0006:
        spiGranted = (value & 1) != 0;
        break;
    default:
        break;
    }
}

uint16_t Mcu::read(uint16_t address, uint16_t stored) const
{
    switch (address)
    {
    case 0x0001:
        return status;
    case 0x0003:
        return bufferEmpty | (running ? programmedFlag : 0);
    default:
        return stored;
    }
}

void Mcu::startProgramming(unsigned mode)
{
    running = false;
    programBytes = 0;
    status = 0;
    // Booting from the EEPROM finds nothing there: the MCU stays idle.
    loading = mode == modeSram || mode == modeEepromAndSram;
}

void Mcu::takeProgramByte()
{
    if (!loading)
        return;
    if (++programBytes >= sramSize)
    {
        loading = false;
        running = true;
    }
}

void Mcu::takeParameterByte(uint8_t byte)
{
    if (!running)
        return;
    parameterBytes = {parameterBytes[1], parameterBytes[2], byte};
    status = mcuSuccess;
}

// Parameters arrive as fraction low byte, fraction high byte (thousandths
// of a MHz), then the integer MHz.
double Mcu::parameterMHz() const
{
    const unsigned thousandths = unsigned(parameterBytes[1]) << 8 | parameterBytes[0];
    return parameterBytes[2] + thousandths / 1000.0;
}

void Mcu::runProcedure(uint8_t id)
{
    if (!running)
        return; // a held or unprogrammed MCU never answers
    if (id == procProgramId)
    {
        status = calibrationImageId;
        return;
    }
    if (!spiGranted)
    {
        status = mcuError; // the firmware cannot reach the chip's registers
        return;
    }
    // Filter tuning and calibration time their measurements from the
    // reference clock, which the host must have told the firmware.
    const bool measures = id == procRxFilter || id == procTxFilter || id == procRxCalibration
        || id == procRxCalibrationExternal || id == procTxCalibration || id == procTxCalibrationExternal;
    if (measures && referenceMHz <= 0)
    {
        status = mcuError;
        return;
    }
    switch (id)
    {
    case procReferenceClock:
        referenceMHz = parameterMHz();
        status = mcuSuccess;
        break;
    case procBandwidth:
        bandwidthMHz = parameterMHz();
        status = mcuSuccess;
        break;
    case procRxFilter:
        status = tuneRxFilter(chip, bandwidthMHz);
        break;
    case procTxFilter:
        status = tuneTxFilter(chip, bandwidthMHz);
        break;
    case procRxCalibration:
    case procRxCalibrationExternal:
        status = calibrateRx(chip);
        break;
    case procTxCalibration:
    case procTxCalibrationExternal:
        status = calibrateTx(chip);
        break;
    case procProxyWrite:
        chip.write(chip.read(0x002D), chip.read(0x020C));
        chip.write(0x040B, chip.read(chip.read(0x002D)));
        status = mcuSuccess;
        break;
    case procProxyRead:
        chip.write(0x040B, chip.read(chip.read(0x002D)));
        status = mcuSuccess;
        break;
    case procLoopbackPair:
    case procAgc:
        status = mcuSuccess;
        break;
    default:
        status = mcuProcedureDisabled;
        break;
    }
}

} // namespace virtual_board
