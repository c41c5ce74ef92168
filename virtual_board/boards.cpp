// The two boards of the virtual module.

#include "virtual_board/board.hpp"

#include <LMSBoards.h>

namespace virtual_board {
namespace {

// Gateware 2.8: on the LimeSDR-USB LimeSuite programs the interface PLLs
// directly; on the LimeSDR-QPCIe the same version makes it search the clock
// phase as well. The FPGA answers both.
constexpr FpgaIdentity usbFpga{lime::LMS_DEV_LIMESDR, 2, 8, 4};
constexpr FpgaIdentity qpcieFpga{lime::LMS_DEV_LIMESDR_QPCIE, 2, 8, 4};

BoardDescription oneChipDescription()
{
    return {lime::GetDeviceName(lime::LMS_DEV_LIMESDR),
            0x0009072C02872A13ull, // more than 32 significant bits
            {46.8},
            usbFpga,
            "4",
            "1"};
}

BoardDescription twoChipDescription()
{
    return {lime::GetDeviceName(lime::LMS_DEV_LIMESDR_QPCIE),
            0x000000001C0DE042ull,
            {44.1, 47.5},
            qpcieFpga,
            "4",
            "1"};
}

} // namespace

// Never destroyed: an application that keeps its device in a global ends
// it after the statics of the module UHD loaded, and LimeSuite's stream
// threads read the board until that device stops them. Like hardware on a
// bus, a board outlives every device that uses it.
Board& oneChipBoard()
{
    static Board& board = *new Board(oneChipDescription());
    return board;
}

Board& twoChipBoard()
{
    static Board& board = *new Board(twoChipDescription());
    return board;
}

std::vector<Board*> allBoards()
{
    return {&oneChipBoard(), &twoChipBoard()};
}

} // namespace virtual_board
