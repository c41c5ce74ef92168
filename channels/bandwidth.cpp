// Bandwidth and filters: the analog filters of a channel are tuned through
// the library; the bandwidth read back is the one last accepted.

#include "device/messages.hpp"
#include "device/vozodud_impl.hpp"
#include "limesuite_compat/chip_calls.hpp"

#include <uhd/exception.hpp>

#include <cmath>

namespace {

constexpr double minBandwidth = 1e6;
constexpr double minTxOfferedBandwidth = 8e5;
constexpr double maxBandwidth = 6e7;

} // namespace

void vozodud_impl::setBandwidth(uhd::direction_t direction, size_t channel, double bandwidth)
{
    if (std::isnan(bandwidth))
        throw uhd::value_error(vozodud::formatText(
            "Tamrix::setBandwidth(%g) -- bandwidth is not a number", bandwidth));
    // Outside what the filters can be tuned to, a request is ignored.
    if (bandwidth < minBandwidth || bandwidth > maxBandwidth)
        return;

    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    // Filter tuning disturbs the receive DC removal: it is put back after.
    const bool dcRemoval = getDCOffsetMode(direction, channel);
    auto* chip = getRFIC(channel);
    bandwidths[static_cast<int>(direction)][channel] = bandwidth;

    int result = 0;
    if (direction == uhd::RX_DIRECTION)
        result = lime_compat::TuneRxFilterWithCaching(*chip, bandwidth);
    else if (direction == uhd::TX_DIRECTION)
        result = lime_compat::TuneTxFilterWithCaching(*chip, bandwidth);
    if (result != 0)
        vozodud::writeLine(vozodud::formatText("Tamrix::setBandwidth(%s, %d, %g MHz) Failed .\n",
            direction == uhd::TX_DIRECTION ? "Tx" : "Rx", static_cast<int>(channel),
            bandwidth / 1e6));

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
    uhd::meta_range_t range;
    if (direction == uhd::RX_DIRECTION)
        range.push_back(uhd::range_t(minBandwidth, maxBandwidth, 1.0));
    else if (direction == uhd::TX_DIRECTION)
        range.push_back(uhd::range_t(minTxOfferedBandwidth, maxBandwidth, 1.0));
    return range;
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
