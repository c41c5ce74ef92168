#pragma once
// The register values an LMS7002M holds after its hardware reset.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace virtual_board {

// Number of addresses the chip's SPI address field can name.
constexpr size_t chipAddressSpace = 0x8000;

// Power-on value of every address, per bank (0 = channel A / SXR,
// 1 = channel B / SXT); addresses the chip does not implement read 0.
const std::vector<uint16_t>& powerOnValues(int bank);

} // namespace virtual_board
