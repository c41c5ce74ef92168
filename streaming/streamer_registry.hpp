#pragma once
// The device's registries of streamers by channel: weak references only, so
// a streamer lives exactly as long as the application holds it. Callers hold
// the device lock.

#include <cstddef>
#include <iterator>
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

// Registers the streamer for each listed channel, replacing what was there.
template <class Streamer>
void registerStreamer(std::map<size_t, std::weak_ptr<Streamer>>& registry,
    const std::vector<size_t>& channels, const std::shared_ptr<Streamer>& streamer)
{
    for (const size_t channel : channels)
        registry[channel] = streamer;
}

// A new streamer takes the listed channels over, as on a B210, where the
// newest streamer of a channel gets its samples: a live streamer serving
// any of them is released whole (it reports an error from then on and
// delivers nothing more) and leaves every entry it held.
template <class Streamer>
void takeOverChannels(
    std::map<size_t, std::weak_ptr<Streamer>>& registry, const std::vector<size_t>& channels)
{
    for (const size_t channel : channels) {
        const std::shared_ptr<Streamer> previous = registeredStreamer(registry, channel);
        if (!previous)
            continue;
        previous->release();
        for (auto entry = registry.begin(); entry != registry.end();)
            entry = entry->second.lock() == previous ? registry.erase(entry) : std::next(entry);
    }
}

} // namespace vozodud
