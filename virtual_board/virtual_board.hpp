#pragma once
// The simulated board, as test code and the demo reach it in-process. The
// LimeSuite connection module "virtual" (registered when this library loads)
// serves the same boards to LimeSuite's registry; it answers only a search
// that names its module, so real users never see a simulated board uninvited.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace virtual_board {

constexpr const char* moduleName = "virtual";

// What the receiver's antenna holds.
struct Carrier
{
    double frequencyHz;
    // At the ADC with the receive chain at LNA 2, TIA 1, PGA 0 (the lowest
    // UHD gain); the gain fields add their gain relative to that.
    double levelDbfs;
};

struct Scenario
{
    // Clean at the gains applications start with: the chip's start-up gain
    // (50 dB over the lowest) puts the carrier at -15 dBFS, uhd_fft's 38 dB
    // at -27 dBFS, both far above the noise and the link's 12-bit rounding;
    // only the top few dB of gain clip it.
    std::vector<Carrier> carriers{{100.25e6, -65.0}};
    double noiseFloorDbfs = -115.0;
    // What channel c transmits is received on channel c, at the sample time
    // it was scheduled for.
    bool loopback = false;
    // Receive packets at the configured interface rate, so hardware time
    // follows wall-clock time; off: as fast as the host reads.
    bool paced = true;
    // With loopback: the loop runs through the TSPs' mixers, as the chip's
    // baseband loopback does, so the NCOs move what comes back. Off, the
    // loop is exact whatever the NCOs are set to (a channel tuned by UHD
    // keeps a few hertz of the synthesizer's rounding in its NCO).
    bool loopbackThroughMixers = false;
    // The frequency fed to the board's REF input, in Hz; 0: nothing is
    // connected. With a reference the board's reference PLL reads locked.
    double externalReferenceHz = 0;
};

class Board; // virtual_board/board.hpp

// The two boards the module offers: one LMS7002M (the path of a LimeSDR-USB),
// and two (the path of a LimeSDR-QPCIe).
Board& oneChipBoard();
Board& twoChipBoard();
std::vector<Board*> allBoards();

} // namespace virtual_board
