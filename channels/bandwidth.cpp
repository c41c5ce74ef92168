// Bandwidth and filters: the analog filters of a channel are tuned through
// the library; the bandwidth read back is the one they were last tuned to.

#include "device/messages.hpp"
#include "device/vozodud_impl.hpp"
#include "limesuite_compat/chip_calls.hpp"

#include <LMS7002M_parameters.h>

#include <uhd/exception.hpp>

#include <cmath>

namespace {

// The bandwidths the library's filter tunings accept as they stand:
// receive from 1.4 MHz, transmit from 5 MHz but not strictly between 40 and
// 50 MHz, where it tunes something other than what it was asked. Above 60
// MHz nothing is gained at these sample rates.
constexpr double minRxBandwidth = 1.4e6;
constexpr double minTxBandwidth = 5e6;
constexpr double txGapStart = 40e6;
constexpr double txGapEnd = 50e6;
constexpr double maxBandwidth = 60e6;
// With the TIA at its lowest gain code the library tunes the receive
// filters to no less than this, whatever it is asked.
constexpr double minRxBandwidthAtLowestTia = 4e6;

uhd::meta_range_t bandwidthRange(uhd::direction_t direction)
{
    uhd::meta_range_t range;
    if (direction == uhd::RX_DIRECTION) {
        range.push_back(uhd::range_t(minRxBandwidth, maxBandwidth, 1.0));
    } else if (direction == uhd::TX_DIRECTION) {
        range.push_back(uhd::range_t(minTxBandwidth, txGapStart, 1.0));
        range.push_back(uhd::range_t(txGapEnd, maxBandwidth, 1.0));
    }
    return range;
}

// What the chip's filters are tuned to for a request: the nearest value of
// the published range, as UHD clips frequencies, then the library's own floor.
double bandwidthToTune(uhd::direction_t direction, lime::LMS7002M& chip, double requested)
{
    const double clipped = bandwidthRange(direction).clip(requested);
    if (direction == uhd::RX_DIRECTION && clipped < minRxBandwidthAtLowestTia
        && chip.Get_SPI_Reg_bits(LMS7param(G_TIA_RFE), true) == 1)
        return minRxBandwidthAtLowestTia;
    return clipped;
}

} // namespace

void vozodud_impl::setBandwidth(uhd::direction_t direction, size_t channel, double bandwidth)
{
    if (std::isnan(bandwidth))
        throw uhd::value_error(vozodud::formatText(
            "Tamrix::setBandwidth(%g) -- bandwidth is not a number", bandwidth));
    if (direction != uhd::RX_DIRECTION && direction != uhd::TX_DIRECTION)
        return;

    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    // Filter tuning disturbs the receive DC removal: it is put back after.
    const bool dcRemoval = getDCOffsetMode(direction, channel);
    auto* chip = getRFIC(channel);
    const double tuned = bandwidthToTune(direction, *chip, bandwidth);

    const int result = direction == uhd::RX_DIRECTION
                           ? lime_compat::TuneRxFilterWithCaching(*chip, tuned)
                           : lime_compat::TuneTxFilterWithCaching(*chip, tuned);
    // Only a bandwidth the filters took is reported back as the channel's.
    if (result == 0)
        bandwidths[static_cast<int>(direction)][channel] = tuned;
    else
        vozodud::writeLine(vozodud::formatText("Tamrix::setBandwidth(%s, %d, %g MHz) Failed .\n",
            direction == uhd::TX_DIRECTION ? "Tx" : "Rx", static_cast<int>(channel),
            tuned / 1e6));

    setDCOffsetMode(direction, channel, dcRemoval);
    pendingCalibrations.insert({static_cast<int>(direction), channel});
}

double vozodud_impl::getBandwidth(uhd::direction_t direction, size_t channel)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    return bandwidths.at(static_cast<int>(direction)).at(channel);
}

uhd::meta_range_t vozodud_impl::getBandwidthRange(uhd::direction_t direction, size_t)
{
    return bandwidthRange(direction);
}

uhd::filter_info_base::sptr vozodud_impl::getFilter(uhd::direction_t, size_t, const std::string&)
{
    return std::make_shared<uhd::filter_info_base>(
        uhd::filter_info_base::ANALOG_BAND_PASS, false, 0);
}

// The filter entries only present the chain's filter names: there is nothing
// a written description could change.
void vozodud_impl::setFilter(
    uhd::direction_t, size_t, const std::string&, uhd::filter_info_base::sptr)
{
}
