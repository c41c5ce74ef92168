#include "device/vozodud_impl.hpp"
#include "streaming/lime_tx_stream.hpp"
#include "streaming/streamer_registry.hpp"

bool vozodud_impl::recv_async_msg(uhd::async_metadata_t& metadata, double timeout)
{
    std::shared_ptr<LimeTxStream> streamer;
    {
        std::lock_guard<std::recursive_mutex> lock(*deviceLock);
        streamer = vozodud::registeredStreamer(txStreamers, 0);
    }
    // Waiting happens outside the device lock, in the streamer.
    return streamer ? streamer->recv_async_msg(metadata, timeout) : false;
}
