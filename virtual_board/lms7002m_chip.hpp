#pragma once
// One LMS7002M as its SPI port sees it: the register file with its two
// channel banks, the read-only and status bits, the analog readouts (VCO
// comparators, RSSI, temperature, DC DACs), the on-chip MCU, and the
// hardware and soft resets. Not thread-safe: its board serialises access.

#include "virtual_board/chip_port.hpp"
#include "virtual_board/mcu_model.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace virtual_board {

class Lms7002mChip final : public ChipPort
{
public:
    Lms7002mChip(double referenceHz, double temperatureC);

    // The RESET pin: every register back to its power-on value.
    void hardwareReset();

    // Makes the read-only revision register report another mask revision
    // (MASK, 0x002F bits 5:0) until the next hardware reset: chips of mask 0
    // exist, and the driver treats them differently.
    void setMaskRevision(uint16_t mask);

    // One SPI word each, banked by the MAC field as the chip does it.
    uint16_t read(uint16_t address) override;
    void write(uint16_t address, uint16_t value) override;

    // What a read would return with the given bank selected, without
    // touching the chip (bank 0 = A / SXR, 1 = B / SXT).
    uint16_t peek(uint16_t address, int bank) const;

    const Mcu& mcu() const { return firmware; }

private:
    static bool banked(uint16_t address);
    int readBank() const;
    uint16_t& cell(uint16_t address, int bank) { return banks[bank][address & 0x7FFF]; }
    uint16_t cell(uint16_t address, int bank) const { return banks[bank][address & 0x7FFF]; }

    void store(uint16_t address, int bank, uint16_t value);
    void softReset(uint16_t resetControl);
    void capture(int bank);

    // chip_readouts.cpp: the bits the chip itself drives.
    uint16_t readout(uint16_t address, int bank) const;
    unsigned cgenComparators() const;
    unsigned sxComparators(int bank) const;
    uint32_t rssi(int bank) const;
    uint16_t temperatureCode() const;
    bool temperatureReferenceReached() const;

    const double referenceHz;
    const double temperatureC;
    std::array<std::vector<uint16_t>, 2> banks;
    // Analog DC DACs behind 0x05C3-0x05CA, as loaded by their write strobe.
    std::array<uint16_t, 8> dcDacs{};
    // RSSI latched by the last CAPTURE pulse, per bank.
    std::array<uint32_t, 2> capturedRssi{};
    Mcu firmware{*this};
};

} // namespace virtual_board
