#include "virtual_board/power_on_values.hpp"

#include <LMS7002M.h>

namespace virtual_board {
namespace {

// LimeSuite's driver documents the chip's reset values as its register
// defaults: a controller without a connection holds exactly those, so it is
// read once, bank by bank, instead of keeping a second copy of the table.
std::vector<uint16_t> readDefaults(int bank)
{
    lime::LMS7002M chipDefaults;
    chipDefaults.EnableValuesCache(true); // no connection: writes stay in its map
    const uint16_t macValue = bank == 0 ? 1 : 2;
    chipDefaults.SPI_write(0x0020, (chipDefaults.SPI_read(0x0020) & ~0x3) | macValue);

    std::vector<uint16_t> values(chipAddressSpace, 0);
    for (uint32_t address = 0; address < 0x0800; ++address)
        values[address] = chipDefaults.SPI_read(uint16_t(address));
    // MAC is part of the reset state too; undo the selection made to read.
    values[0x0020] = (values[0x0020] & ~0x3) | (LMS7param(MAC).defaultValue & 0x3);
    return values;
}

} // namespace

const std::vector<uint16_t>& powerOnValues(int bank)
{
    // Never destroyed, as the boards whose chips reset to them
    // (virtual_board/boards.cpp).
    static const std::vector<uint16_t>& bankA = *new std::vector<uint16_t>(readDefaults(0));
    static const std::vector<uint16_t>& bankB = *new std::vector<uint16_t>(readDefaults(1));
    return bank == 0 ? bankA : bankB;
}

} // namespace virtual_board
