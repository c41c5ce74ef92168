// Sample rates. The device runs one rate in both directions of every
// channel: both sides of a chip share its interface clocks, the FPGA times
// transmissions against the one sample counter of the receive interface,
// and one rate for every chip gives the device one time, as a B210 has.
// With the common-clock mode on (auto_tick_rate) every rate in the range is
// made as asked; with it off, the rate is the master clock divided by an
// integer, the nearest to what was asked, as a B210 makes it.

#include "channels/rate_plan.hpp"
#include "device/messages.hpp"
#include "device/vozodud_impl.hpp"

#include <uhd/exception.hpp>

void vozodud_impl::setSampleRate(uhd::direction_t, size_t channel, double rate)
{
    if (!(rate >= lowestRate && rate <= vozodud::highestRate))
        throw uhd::value_error(vozodud::formatText(
            "Tamrix::setSampleRate(%g) -- rate must lie within %g to %g MS/s", rate,
            lowestRate / 1e6, vozodud::highestRate / 1e6));
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    getRFIC(channel);

    if (autoTickRate) {
        // The clock the rate divides, as a B210 reports its own.
        masterClockRate = applySampleRate(rate);
    } else {
        applySampleRate(vozodud::nearestDivision(masterClockRate, rate, lowestRate));
    }
}

double vozodud_impl::getSampleRate(uhd::direction_t direction, size_t channel)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    auto* chip = getRFIC(channel);
    return chip->GetSampleRate(direction == uhd::TX_DIRECTION, chip->GetActiveChannel(true));
}

uhd::meta_range_t vozodud_impl::getSampleRateRange(uhd::direction_t, size_t channel)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    getRFIC(channel);
    uhd::meta_range_t range;
    if (autoTickRate) {
        range.push_back(uhd::range_t(lowestRate, vozodud::highestRate));
    } else {
        for (const double rate : vozodud::divisions(masterClockRate, lowestRate))
            range.push_back(uhd::range_t(rate));
    }
    return range;
}

void vozodud_impl::keepRateOnMasterClock()
{
    if (rfics.empty())
        return;
    const double current = getSampleRate(uhd::RX_DIRECTION, 0);
    applySampleRate(vozodud::nearestDivision(masterClockRate, current, lowestRate));
}
