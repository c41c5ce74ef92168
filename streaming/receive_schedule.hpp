#pragma once
// What the receive streamer's stream commands ask of recv. Commands arrive on
// any thread and queue here in order; recv takes the one at the head when it
// has finished the one before. A start begins the library streams at once,
// even for a command with a time: recv discards what comes before that time.

#include "streaming/library_streams.hpp"

#include <uhd/types/stream_cmd.hpp>
#include <uhd/types/time_spec.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>

namespace vozodud {

// The command recv is serving.
struct ReceiveBurst
{
    // A "num samps" command: `remaining` samples per channel, then it ends.
    bool counted = false;
    uint64_t remaining = 0;
    // "num samps and done": the last recv of the burst carries end-of-burst.
    bool endsWithBurstEnd = false;
    // stream_now was false: samples before `startTime` are discarded.
    bool timed = false;
    uhd::time_spec_t startTime{0.0};
    // Its time had passed when it was issued: recv reports
    // ERROR_CODE_LATE_COMMAND for it and delivers none of its samples.
    bool late = false;
};

class ReceiveSchedule
{
public:
    explicit ReceiveSchedule(LibraryStreams& streams) : streams(streams) {}

    // Any thread. A stop acts at once and drops whatever was queued.
    void issue(const uhd::stream_cmd_t& command);
    // A command written to the stream_cmd property of one channel. UHD's
    // multi_usrp writes one command to every channel's property; a streamer
    // serving several of those channels acts on it once.
    void issueForChannel(size_t channel, const uhd::stream_cmd_t& command);

    // recv's side (the one receiving thread). The burst being served, after
    // taking up what issue() left; null when nothing is to be received.
    ReceiveBurst* currentBurst();
    // The current burst delivered its last sample: the next queued command
    // follows on, or the library streams stop when there is none.
    void finishBurst();

private:
    void collect();

    LibraryStreams& streams;
    std::mutex queueLock;
    std::deque<ReceiveBurst> queued;
    bool stopPending = false;
    std::atomic<bool> changed{false};
    std::optional<ReceiveBurst> current; // recv's thread only

    // Channels that delivered the last property command, for issueForChannel.
    std::optional<uhd::stream_cmd_t> lastChannelCommand;
    std::set<size_t> channelsWithLastCommand;
};

} // namespace vozodud
