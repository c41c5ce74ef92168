#pragma once
// The board's FPGA as LimeSuite's FPGA code programs it: identity, the
// sample interface of each chip (selected through 0xFFFF), the interface
// PLLs with their done and lock status, and the reference clock counter.
// Registers it gives no meaning read back what was written. Not
// thread-safe: its board serialises access.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace virtual_board {

struct FpgaIdentity
{
    uint16_t boardId;
    uint16_t gatewareVersion;
    uint16_t gatewareRevision;
    uint16_t hardwareVersion;
};

// What a register write asks of the rest of the board.
struct FpgaEvents
{
    struct StreamChange
    {
        size_t chip;
        bool running;
    };
    std::vector<StreamChange> streamChanges;
    std::vector<size_t> timestampResets;
};

class Fpga
{
public:
    Fpga(size_t chipCount, const FpgaIdentity& identity, double referenceHz);

    void powerOn();
    void write(uint16_t address, uint16_t value, FpgaEvents& events);
    uint16_t read(uint16_t address) const;
    // A register as the sample interface of one chip holds it.
    uint16_t peek(size_t chip, uint16_t address) const;

private:
    static bool perChip(uint16_t address);
    size_t firstSelectedChip() const;
    void writeInterface(size_t chip, uint16_t address, uint16_t value, FpgaEvents& events);
    void programPll(uint16_t control);
    void countReferenceClock(uint16_t control);

    const size_t chipCount;
    const FpgaIdentity identity;
    const double referenceHz;
    std::vector<uint16_t> common;
    std::vector<std::vector<uint16_t>> interfaces; // one register set per chip
};

} // namespace virtual_board
