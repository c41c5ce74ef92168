#include "virtual_board/fpga_model.hpp"

#include <cmath>

namespace virtual_board {
namespace {

constexpr uint16_t chipSelect = 0xFFFF;
// Registers below this belong to the sample interface of the selected chip
// (channel enables 0x0007, sample width 0x0008, timestamp reset 0x0009,
// stream control 0x000A); from here up they serve the whole board.
constexpr uint16_t firstBoardRegister = 0x0020;
constexpr size_t interfaceRegisters = firstBoardRegister;

// 0x0009 bit 0: a rising edge clears the sample counter.
constexpr uint16_t sampleCounterClear = 1 << 0;
// 0x000A bit 0: receive and transmit streaming enabled.
constexpr uint16_t streamEnable = 1 << 0;

// 0x0023 PLL control: start bits, PLL index in bits 7:3.
constexpr uint16_t pllConfigStart = 1 << 0;
constexpr uint16_t phaseConfigStart = 1 << 1;
constexpr uint16_t pllResetStart = 1 << 2;
// 0x0021 PLL status: bit 0 done, bit 2 phase search done, bits 14:7 error.
constexpr uint16_t pllDone = 1 << 0;
constexpr uint16_t phaseDone = 1 << 2;

// 0x0061 bit 2 starts the reference clock measurement, 0x0065 bit 2 says it
// finished, 0x0072/0x0073 hold the count: reference cycles during a fixed
// count of the 100.6 MHz USB controller clock.
constexpr uint16_t measureStart = 1 << 2;
constexpr double controllerClockHz = 100.6e6;
constexpr double controllerCycles = 16777210;

bool isDrivenByFpga(uint16_t address)
{
    return address <= 0x0003 || address == 0x0021 || address == 0x0022 || address == 0x0065
        || address == 0x0072 || address == 0x0073;
}

} // namespace

Fpga::Fpga(size_t chipCount, const FpgaIdentity& identity, double referenceHz)
    : chipCount(chipCount), identity(identity), referenceHz(referenceHz)
{
    powerOn();
}

void Fpga::powerOn()
{
    common.assign(0x10000, 0);
    common[0x0000] = identity.boardId;
    common[0x0001] = identity.gatewareVersion;
    common[0x0002] = identity.gatewareRevision;
    common[0x0003] = identity.hardwareVersion;
    common[chipSelect] = 1;
    common[0x0021] = pllDone;
    interfaces.assign(chipCount, std::vector<uint16_t>(interfaceRegisters, 0));
}

bool Fpga::perChip(uint16_t address)
{
    return address >= 0x0004 && address < firstBoardRegister;
}

size_t Fpga::firstSelectedChip() const
{
    for (size_t chip = 0; chip < chipCount; ++chip)
        if (common[chipSelect] & (1u << chip))
            return chip;
    return chipCount;
}

uint16_t Fpga::read(uint16_t address) const
{
    if (!perChip(address))
        return common[address];
    const size_t chip = firstSelectedChip();
    return chip < chipCount ? interfaces[chip][address] : 0;
}

uint16_t Fpga::peek(size_t chip, uint16_t address) const
{
    if (!perChip(address))
        return common[address];
    return chip < chipCount ? interfaces[chip][address] : 0;
}

void Fpga::write(uint16_t address, uint16_t value, FpgaEvents& events)
{
    if (isDrivenByFpga(address))
        return;
    if (perChip(address))
    {
        for (size_t chip = 0; chip < chipCount; ++chip)
            if (common[chipSelect] & (1u << chip))
                writeInterface(chip, address, value, events);
        return;
    }
    common[address] = value;
    if (address == 0x0023)
        programPll(value);
    else if (address == 0x0061)
        countReferenceClock(value);
}

void Fpga::writeInterface(size_t chip, uint16_t address, uint16_t value, FpgaEvents& events)
{
    uint16_t& cell = interfaces[chip][address];
    const uint16_t previous = cell;
    cell = value;
    if (address == 0x000A && ((previous ^ value) & streamEnable))
        events.streamChanges.push_back({chip, (value & streamEnable) != 0});
    if (address == 0x0009 && !(previous & sampleCounterClear) && (value & sampleCounterClear))
        events.timestampResets.push_back(chip);
}

// PLL operations finish at once, so the PLL is never busy: done stays set.
// A phase search finishes at once too, without error: phase done follows
// its start bit. A configured PLL is locked (0x0022, a bit per PLL index)
// until it is reset.
void Fpga::programPll(uint16_t control)
{
    const unsigned pll = (control >> 3) & 0x1F;
    uint16_t& status = common[0x0021];
    uint16_t& locks = common[0x0022];
    status = pllDone | ((control & phaseConfigStart) ? phaseDone : 0);
    if (pll < 16)
    {
        if (control & pllResetStart)
            locks &= uint16_t(~(1u << pll));
        if (control & pllConfigStart)
            locks |= uint16_t(1u << pll);
    }
}

void Fpga::countReferenceClock(uint16_t control)
{
    if (!(control & measureStart))
    {
        common[0x0065] &= ~measureStart;
        return;
    }
    const uint32_t count = uint32_t(std::lround(referenceHz * controllerCycles / controllerClockHz));
    common[0x0072] = uint16_t(count & 0xFFFF);
    common[0x0073] = uint16_t(count >> 16);
    common[0x0065] |= measureStart;
}

} // namespace virtual_board
