#include "device/vozodud_impl.hpp"
#include "streaming/lime_rx_stream.hpp"
#include "streaming/lime_tx_stream.hpp"
#include "streaming/streamer_registry.hpp"

#include "device/messages.hpp"

#include <uhd/exception.hpp>

#include <algorithm>

namespace {

// The channels a request names (channel 0 when it names none). One channel
// listed twice would need two streams of one channel, which the board does
// not have: refused before anything changes.
std::vector<size_t> requestedChannels(const uhd::stream_args_t& args, const char* operation)
{
    const std::vector<size_t> channels =
        args.channels.empty() ? std::vector<size_t>{0} : args.channels;
    for (auto channel = channels.begin(); channel != channels.end(); ++channel)
        if (std::find(channels.begin(), channel, *channel) != channel)
            throw uhd::value_error(vozodud::formatText(
                "Tamrix::%s(channel=%zu) channel listed twice: one streamer serves a channel once",
                operation, *channel));
    return channels;
}

// Builds the streamer on channels taken over from any live one, and
// registers it for them. A request no stream could be set up for is refused
// first: the streamer serving those channels goes on working.
template <class Streamer, class Registry>
std::shared_ptr<Streamer> newStreamer(Registry& registry, const std::vector<size_t>& channels,
    const std::shared_ptr<lime_compat::Connection>& connection, const uhd::stream_args_t& args,
    bool transmit, const char* streamerName)
{
    vozodud::LibraryStreams::checkRequest(*connection, args, transmit, streamerName);
    vozodud::takeOverChannels(registry, channels);
    auto streamer = std::make_shared<Streamer>(connection, args);
    vozodud::registerStreamer(registry, channels, streamer);
    return streamer;
}

} // namespace

uhd::rx_streamer::sptr vozodud_impl::get_rx_stream(const uhd::stream_args_t& args)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    const std::vector<size_t> channels = requestedChannels(args, "get_rx_stream");
    runPendingCalibrations();
    return newStreamer<LimeRxStream>(
        rxStreamers, channels, connection, args, false, "LimeRxStream");
}

uhd::tx_streamer::sptr vozodud_impl::get_tx_stream(const uhd::stream_args_t& args)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    const std::vector<size_t> channels = requestedChannels(args, "get_tx_stream");
    runPendingCalibrations();
    return newStreamer<LimeTxStream>(
        txStreamers, channels, connection, args, true, "LimeTxStream");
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
