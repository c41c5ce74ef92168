#include "device/vozodud_impl.hpp"
#include "streaming/lime_rx_stream.hpp"
#include "streaming/streamer_registry.hpp"

void vozodud_impl::setStreamCmd(size_t channel, const uhd::stream_cmd_t& command)
{
    std::shared_ptr<LimeRxStream> streamer;
    {
        std::lock_guard<std::recursive_mutex> lock(*deviceLock);
        streamer = vozodud::registeredStreamer(rxStreamers, channel);
    }
    // A command for a channel without a live receiver is dropped.
    if (streamer)
        streamer->issueChannelStreamCmd(channel, command);
}
