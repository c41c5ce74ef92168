#include "virtual_board/vco_model.hpp"

namespace virtual_board {

namespace {
// Half the width of the lock window, in CSW steps: a real VCO locks over
// about seven adjacent capacitor settings.
constexpr double lockHalfWidthSteps = 3.5;
}

unsigned vcoComparators(const VcoBand& band, unsigned csw, double targetHz)
{
    const double step = (band.highHz - band.lowHz) / 255.0;
    const double freeRunning = band.lowHz + step * csw;
    if (freeRunning < targetHz - lockHalfWidthSteps * step)
        return 0;
    if (freeRunning > targetHz + lockHalfWidthSteps * step)
        return 3;
    return 2;
}

} // namespace virtual_board
