#include "device/vozodud_impl.hpp"
#include "streaming/lime_tx_stream.hpp"
#include "streaming/timeouts.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

bool vozodud_impl::recv_async_msg(uhd::async_metadata_t& metadata, double timeout)
{
    // A B210 has one queue of transmit events for all its streamers: the
    // device reports those of every live transmit streamer, whatever its
    // channels, with the device channel of each.
    std::vector<std::shared_ptr<LimeTxStream>> streamers;
    {
        std::lock_guard<std::recursive_mutex> lock(*deviceLock);
        for (const auto& entry : txStreamers) {
            std::shared_ptr<LimeTxStream> streamer = entry.second.lock();
            if (streamer && std::find(streamers.begin(), streamers.end(), streamer) == streamers.end())
                streamers.push_back(streamer);
        }
    }
    if (streamers.empty())
        return false;
    // Waiting happens outside the device lock, a pass over the streamers
    // every millisecond.
    const auto deadline = std::chrono::steady_clock::now() + vozodud::timeoutMicroseconds(timeout);
    for (;;) {
        for (const auto& streamer : streamers)
            if (streamer->recv_async_msg(metadata, 0.0)) {
                metadata.channel = streamer->channels().at(metadata.channel);
                return true;
            }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
