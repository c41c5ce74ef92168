#pragma once
// One simulated board: its LMS7002M chips, its FPGA, its sample link and the
// faults a test has armed on it. Boards live for the whole process, like
// hardware on a bus: their state outlives any one connection.

#include "virtual_board/virtual_board.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace virtual_board {

class SampleLink; // virtual_board/sample_link.hpp

class Board
{
public:
    // --- identity ---
    const std::string& serial() const;
    size_t chipCount() const;

    // --- raw state, as the hardware holds it (for the sample link and tests) ---
    // bank 0 is chip channel A (and SXR for 0x011C-0x0124), bank 1 channel B
    // (SXT); addresses below 0x0100 ignore the bank.
    uint16_t chipRegister(size_t chip, uint16_t address, int bank = 0) const;
    // The FPGA registers of the sample interface serving one chip.
    uint16_t fpgaRegister(size_t chip, uint16_t address) const;

    SampleLink& sampleLink();

    // Scenario of the receive antenna and the link; see virtual_board.hpp.
    void setScenario(const Scenario& scenario);
    Scenario scenario() const;
};

} // namespace virtual_board
