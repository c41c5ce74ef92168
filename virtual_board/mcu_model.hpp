#pragma once
// The LMS7002M's on-chip MCU as the host reaches it through registers
// 0x0000-0x0006: SPI programming of its SRAM, the parameter and procedure
// mailbox, and the status register. Procedures complete as soon as they are
// started; their effects on the chip are in mcu_procedures.hpp.

#include "virtual_board/chip_port.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace virtual_board {

class Mcu
{
public:
    explicit Mcu(ChipPort& chip) : chip(chip) {}

    // Hardware reset: the MCU is held in reset and its SRAM program is lost.
    void reset();

    bool owns(uint16_t address) const { return address <= 0x0006; }
    // A host write to one of the MCU's registers; `previous` is what the
    // register held before.
    void write(uint16_t address, uint16_t value, uint16_t previous);
    // What a host read of one of the MCU's registers returns; `stored` is
    // the value last written to it.
    uint16_t read(uint16_t address, uint16_t stored) const;

    bool programmed() const { return running; }

private:
    void startProgramming(unsigned mode);
    void takeProgramByte();
    void takeParameterByte(uint8_t byte);
    void runProcedure(uint8_t id);
    double parameterMHz() const;

    ChipPort& chip;
    bool loading = false;
    bool running = false;
    size_t programBytes = 0;
    uint8_t status = 0;
    bool spiGranted = false;
    std::array<uint8_t, 3> parameterBytes{}; // oldest first
    double referenceMHz = 0; // set by procedure 4 before any measurement
    double bandwidthMHz = 0;
};

} // namespace virtual_board
