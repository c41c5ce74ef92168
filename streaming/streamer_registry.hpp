#pragma once
// The device's registries of streamers by channel: weak references only, so
// a streamer lives exactly as long as the application holds it. Callers hold
// the device lock.

#include <cstddef>
#include <map>
#include <memory>
#include <vector>

namespace vozodud {

// The live streamer registered for the channel; null when none is (or it
// has gone).
template <class Streamer>
std::shared_ptr<Streamer> registeredStreamer(
    const std::map<size_t, std::weak_ptr<Streamer>>& registry, size_t channel)
{
    const auto entry = registry.find(channel);
    return entry == registry.end() ? nullptr : entry->second.lock();
}

// Registers the streamer for each listed channel (channel 0 for an empty
// list), replacing what was there.
template <class Streamer>
void registerStreamer(std::map<size_t, std::weak_ptr<Streamer>>& registry,
    const std::vector<size_t>& channels, const std::shared_ptr<Streamer>& streamer)
{
    if (channels.empty()) {
        registry[0] = streamer;
        return;
    }
    for (const size_t channel : channels)
        registry[channel] = streamer;
}

} // namespace vozodud
