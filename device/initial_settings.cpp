#include "device/vozodud_impl.hpp"

namespace {

constexpr double initialBandwidth = 30e6;

} // namespace

// Every channel starts from one known radio state, set through the ordinary
// handlers so their rules apply; the calibration requests this causes are
// not the application's.
void vozodud_impl::applyInitialSettings()
{
    const double initialRate = masterClockRate * 0.125;
    for (size_t channel = 0; channel < channelCount(); ++channel) {
        setFrequency(uhd::RX_DIRECTION, channel, "BB", 0.0);
        setFrequency(uhd::TX_DIRECTION, channel, "BB", 0.0);
        setAntenna(uhd::RX_DIRECTION, channel, "RX2");
        setAntenna(uhd::TX_DIRECTION, channel, "TX/RX");
        setSampleRate(uhd::RX_DIRECTION, channel, initialRate);
        setSampleRate(uhd::TX_DIRECTION, channel, initialRate);
        setBandwidth(uhd::RX_DIRECTION, channel, initialBandwidth);
        setBandwidth(uhd::TX_DIRECTION, channel, initialBandwidth);
        setDCOffsetMode(uhd::RX_DIRECTION, channel, true);
        setDCOffset(uhd::TX_DIRECTION, channel, {0.0, 0.0});
        setIQBalance(uhd::RX_DIRECTION, channel, {1.0, 0.0});
        setIQBalance(uhd::TX_DIRECTION, channel, {1.0, 0.0});
        // Found now, before any stream, so no gain call has to.
        txGainReference(channel);
    }
    pendingCalibrations.clear();
}
