#include "channels/rate_plan.hpp"

#include "device/messages.hpp"

#include <LMSBoards.h>
#include <uhd/exception.hpp>

#include <algorithm>
#include <cmath>

namespace vozodud {
namespace {

constexpr double lowestRate = 100e3;
constexpr double lowestPllInterfaceRate = 2.5e6;
constexpr uint8_t highestFactorCode = 4; // factor 32
constexpr double cgenVcoLowest = 1930e6;
constexpr double cgenVcoHighest = 2940e6;
constexpr double fractionalSteps = 1048576.0; // 2^20

} // namespace

double lowestRateOf(const lime_compat::DeviceInfo& info)
{
    return info.deviceName == lime::GetDeviceName(lime::LMS_DEV_LIMESDR_QPCIE)
               ? lowestPllInterfaceRate
               : lowestRate;
}

ClockPlan planClocks(double rate)
{
    uint8_t code = 0;
    while (code < highestFactorCode && rate * 4.0 * double(2 << code) < initialClockGenerator)
        ++code;
    return {rate * 4.0 * double(2 << code), code};
}

ClockGeneratorSetting clockGeneratorSetting(double clock, double referenceClock)
{
    // LimeSuite's choice of output divider, for its VCO band of 1930 to 2940 MHz.
    const int fewest = int(cgenVcoLowest / 2 / clock);
    const int most = int(cgenVcoHighest / 2 / clock) - 1;
    const double divider = 2.0 * (std::min((fewest + most) / 2, 255) + 1);
    // The VCO as a multiple of the reference: a whole part and 2^20ths. The
    // first step not below the plan, asked for half a step above, so that
    // LimeSuite's truncation lands on it whatever the rounding on the way.
    const double multiple = clock * divider / referenceClock;
    const double whole = std::floor(multiple);
    const double steps = std::ceil((multiple - whole) * fractionalSteps - 1e-6);
    const double perStep = referenceClock / divider;
    return {(whole + (steps + 0.5) / fractionalSteps) * perStep,
        (whole + steps / fractionalSteps) * perStep};
}

double nearestDivision(double clock, double rate, double lowest)
{
    const double fewest = std::ceil(clock / highestRate);
    const double most = std::floor(clock / lowest);
    if (fewest > most)
        return 0.0;
    const double below = std::fmin(std::fmax(std::floor(clock / rate), fewest), most);
    const double above = std::fmin(std::fmax(std::ceil(clock / rate), fewest), most);
    const double fromBelow = clock / below;
    const double fromAbove = clock / above;
    return std::fabs(fromBelow - rate) <= std::fabs(fromAbove - rate) ? fromBelow : fromAbove;
}

std::vector<double> divisions(double clock, double lowest)
{
    std::vector<double> rates;
    for (double divisor = std::floor(clock / lowest); divisor >= 1.0; --divisor) {
        const double rate = clock / divisor;
        if (rate > highestRate)
            break;
        rates.push_back(rate);
    }
    return rates;
}

void checkMasterClockRate(double clock, double lowest)
{
    if (!(clock >= lowest && clock <= highestMasterClock))
        throw uhd::value_error(formatText(
            "Tamrix::setTickRate(%g) -- master_clock_rate must lie within %g to %g MHz", clock,
            lowest / 1e6, highestMasterClock / 1e6));
}

} // namespace vozodud
