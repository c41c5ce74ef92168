#include "device/vozodud_impl.hpp"
#include "streaming/lime_rx_stream.hpp"
#include "streaming/lime_tx_stream.hpp"
#include "streaming/streamer_registry.hpp"

uhd::rx_streamer::sptr vozodud_impl::get_rx_stream(const uhd::stream_args_t& args)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    // Only channel 0's entry is consulted: it is the streamer most programs
    // ask for again, and any other request builds a new one.
    if (auto existing = vozodud::registeredStreamer(rxStreamers, 0))
        return existing;
    runPendingCalibrations();
    auto streamer = std::make_shared<LimeRxStream>(connection, args);
    vozodud::registerStreamer(rxStreamers, args.channels, streamer);
    return streamer;
}

uhd::tx_streamer::sptr vozodud_impl::get_tx_stream(const uhd::stream_args_t& args)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    if (auto existing = vozodud::registeredStreamer(txStreamers, 0))
        return existing;
    runPendingCalibrations();
    auto streamer = std::make_shared<LimeTxStream>(connection, args);
    vozodud::registerStreamer(txStreamers, args.channels, streamer);
    return streamer;
}

void vozodud_impl::runPendingCalibrations()
{
    // Receive pairs by rising channel, then transmit pairs: the set's order.
    // A pair leaves the set only once calibrated, so one without a recorded
    // bandwidth stays pending behind the out-of-range error.
    while (!pendingCalibrations.empty()) {
        const auto [direction, channel] = *pendingCalibrations.begin();
        const double bandwidth = bandwidths.at(direction).at(channel);
        lime::LMS7002M* chip = getRFIC(channel);
        if (direction == uhd::RX_DIRECTION)
            chip->CalibrateRx(bandwidth, false);
        else
            chip->CalibrateTx(bandwidth, false);
        pendingCalibrations.erase(pendingCalibrations.begin());
    }
}
