#pragma once
// Failures a test arms on one board. Each counter says how many of the next
// operations of its kind fail; each failure uses one up.

#include <atomic>
#include <cstddef>

namespace virtual_board {

class Faults
{
public:
    // The next n SPI transactions (one WriteLMS7002MSPI or ReadLMS7002MSPI
    // call, whatever its length) fail with nothing transferred.
    void failSpiTransactions(size_t n) { spi = n; }
    // The next n FPGA register accesses (one WriteRegisters or ReadRegisters
    // call) fail with nothing transferred.
    void failFpgaAccesses(size_t n) { fpga = n; }
    // The next n chip resets (DeviceReset) fail and leave the chip as it was.
    void failChipResets(size_t n = 1) { chipReset = n; }
    // The next n attempts to open a connection to the board get none.
    void failOpenings(size_t n = 1) { opening = n; }

    void clear();

    // For the board: true when this operation is to fail (and counts it).
    bool takeSpi() { return take(spi); }
    bool takeFpga() { return take(fpga); }
    bool takeChipReset() { return take(chipReset); }
    bool takeOpening() { return take(opening); }

private:
    static bool take(std::atomic<size_t>& counter);

    std::atomic<size_t> spi{0};
    std::atomic<size_t> fpga{0};
    std::atomic<size_t> chipReset{0};
    std::atomic<size_t> opening{0};
};

} // namespace virtual_board
