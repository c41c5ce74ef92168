/*
 * Turns stream commands into bursts and hands them to the receiving thread one at a time. issue()
 * queues a burst under queueLock and raises `changed`; currentBurst() takes the lock only when
 * that flag is up, and collect() then applies a stop before it takes a queued burst. finishBurst()
 * moves on to the next burst or stops the library streams. issue() never touches `current`: a stop
 * reaches it through `stopPending`.
 */
#include "streaming/receive_schedule.hpp"

#include "streaming/device_time.hpp"

namespace vozodud {
namespace {

bool sameCommand(const uhd::stream_cmd_t& a, const uhd::stream_cmd_t& b)
{
    return a.stream_mode == b.stream_mode && a.num_samps == b.num_samps
           && a.stream_now == b.stream_now && a.time_spec == b.time_spec;
}

ReceiveBurst burstFor(const uhd::stream_cmd_t& command, lime_compat::Connection& board)
{
    using mode = uhd::stream_cmd_t::stream_mode_t;
    ReceiveBurst burst;
    burst.counted = command.stream_mode != mode::STREAM_MODE_START_CONTINUOUS;
    burst.remaining = command.num_samps;
    burst.endsWithBurstEnd = command.stream_mode == mode::STREAM_MODE_NUM_SAMPS_AND_DONE;
    // An immediate command is never late. A timed one compares ticks as a signed difference: tick
    // 100 against a clock at 150 gives -50, so late; equal ticks give 0, in time.
    burst.timed = !command.stream_now;
    burst.startTime = command.time_spec;
    // Judged when issued, as the board judges a command when it reaches it.
    burst.late = burst.timed
                 && static_cast<int64_t>(vozodud::timeToTicks(board, command.time_spec)
                                         - board.GetHardwareTimestamp())
                        < 0;
    return burst;
}

bool asksForSamples(const uhd::stream_cmd_t& command)
{
    using mode = uhd::stream_cmd_t::stream_mode_t;
    switch (command.stream_mode) {
    case mode::STREAM_MODE_START_CONTINUOUS:
        return true;
    case mode::STREAM_MODE_NUM_SAMPS_AND_DONE:
    case mode::STREAM_MODE_NUM_SAMPS_AND_MORE:
        return command.num_samps > 0;
    default:
        return false;
    }
}

} // namespace

void ReceiveSchedule::issue(const uhd::stream_cmd_t& command)
{
    std::lock_guard<std::mutex> lock(queueLock);
    if (command.stream_mode == uhd::stream_cmd_t::STREAM_MODE_STOP_CONTINUOUS) {
        queued.clear();
        stopPending = true;
        streams.stop();
    } else if (asksForSamples(command)) {
        queued.push_back(burstFor(command, streams.connection()));
        streams.start();
    } else {
        return;
    }
    changed.store(true, std::memory_order_release);
}

void ReceiveSchedule::issueForChannel(size_t channel, const uhd::stream_cmd_t& command)
{
    {
        std::lock_guard<std::mutex> lock(queueLock);
        // Written for channels 0 and 1, a command is issued for 0 and skipped for 1. A second
        // write for 0 fails the insert, so it counts as a new command.
        if (lastChannelCommand && sameCommand(*lastChannelCommand, command)
            && channelsWithLastCommand.insert(channel).second)
            return; // the same command, reaching this streamer through another channel
        lastChannelCommand = command;
        channelsWithLastCommand = {channel};
    }
    // issue() locks queueLock itself and the mutex is not recursive, so the block above has to
    // release it first.
    issue(command);
}

ReceiveBurst* ReceiveSchedule::currentBurst()
{
    if (changed.load(std::memory_order_acquire))
        collect();
    return current ? &*current : nullptr;
}

void ReceiveSchedule::collect()
{
    std::lock_guard<std::mutex> lock(queueLock);
    // Lowered under the lock that issue() raises it under, so no command slips in unseen between
    // this and the reads below.
    changed.store(false, std::memory_order_relaxed);
    if (stopPending) {
        stopPending = false;
        current.reset();
    }
    if (!current && !queued.empty()) {
        current = queued.front();
        queued.pop_front();
    }
}

void ReceiveSchedule::finishBurst()
{
    std::lock_guard<std::mutex> lock(queueLock);
    current.reset();
    if (queued.empty()) {
        streams.stop();
        return;
    }
    // With a stop pending, what is queued was issued after that stop. Taken here, it would be
    // dropped by the reset in collect(), so it is left for collect() to take.
    if (!stopPending) {
        current = queued.front();
        queued.pop_front();
    }
}

} // namespace vozodud
