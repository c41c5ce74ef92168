/*
 * Receives samples for UHD from one library stream per channel. Commands go into schedule, and
 * recv works on its current burst: it waits for one within the call's deadline, reads the channels
 * through readAligned and books what arrived in delivered. Between calls, held keeps samples read
 * but not handed over, and position says where the next read belongs; both are dropped when the
 * streams have stopped or started anew.
 */
#include "streaming/lime_rx_stream.hpp"

#include "streaming/device_time.hpp"

#include <algorithm>
#include <thread>

namespace {

constexpr auto idleStep = std::chrono::milliseconds(10);

} // namespace

// scratch and held are sized from streams, so streams has to be set up first. "sc16" is read
// straight into the caller's buffer and needs no scratch.
LimeRxStream::LimeRxStream(
    std::shared_ptr<lime_compat::Connection> connection, const uhd::stream_args_t& args)
    : streams(std::move(connection), args, false, "LimeRxStream"),
      scratch(streams.convertFc32() || streams.convertFc64() ? streams.streamSize() : 0),
      held(streams.numChannels(), streams.cpuSampleBytes())
{
}

size_t LimeRxStream::get_num_channels() const
{
    return streams.numChannels();
}

size_t LimeRxStream::get_max_num_samps() const
{
    return streams.streamSize();
}

// Only the schedule learns of the command; a recv finds it there through currentBurst.
void LimeRxStream::issue_stream_cmd(const uhd::stream_cmd_t& command)
{
    schedule.issue(command);
}

void LimeRxStream::issueChannelStreamCmd(size_t channel, const uhd::stream_cmd_t& command)
{
    schedule.issueForChannel(channel, command);
}

size_t LimeRxStream::recv(const buffs_type& buffs, const size_t nsamps_per_buff,
    uhd::rx_metadata_t& metadata, const double timeout, const bool one_packet)
{
    // The data path reports through the metadata; nothing escapes it.
    try {
        return receive(buffs, nsamps_per_buff, metadata, timeout, one_packet);
    } catch (...) {
        // The exception may have left some fields filled in, so they are cleared before the error
        // is set.
        metadata.reset();
        metadata.error_code = uhd::rx_metadata_t::ERROR_CODE_BROKEN_CHAIN;
        return 0;
    }
}

size_t LimeRxStream::receive(const buffs_type& buffs, size_t samples,
    uhd::rx_metadata_t& metadata, double timeout, bool onePacket)
{
    // Released streams stay closed, so the call fails at once and does not use up its timeout
    // waiting for a burst.
    if (streams.released()) {
        metadata.reset();
        metadata.error_code = uhd::rx_metadata_t::ERROR_CODE_BROKEN_CHAIN;
        return 0;
    }
    // One deadline covers both the wait for a command and the reads after it.
    vozodud::CallDeadline deadline(timeout);
    vozodud::ReceiveBurst* burst = schedule.currentBurst();
    if (!burst || !streams.active())
        burst = waitForBurst(deadline.at());
    if (!burst) {
        held.clear(); // a stop ended what they belonged to
        position = Position{};
        metadata.error_code = uhd::rx_metadata_t::ERROR_CODE_TIMEOUT;
        return 0;
    }
    // rx_metadata_t is the call's output only: what the application left in
    // it from an earlier call asks for nothing.
    metadata.reset();
    if (burst->late) {
        metadata.error_code = uhd::rx_metadata_t::ERROR_CODE_LATE_COMMAND;
        schedule.finishBurst();
        return 0;
    }
    // Samples held from before a start belong to a command that is over.
    if (streams.starts() != startsSeen) {
        startsSeen = streams.starts();
        held.clear();
        position = Position{};
    }

    if (onePacket)
        samples = std::min(samples, streams.streamSize());
    // A counted burst is never read past its end: with 1000 samples remaining, a buffer for 4096
    // asks for 1000.
    if (burst->counted)
        samples = static_cast<size_t>(std::min<uint64_t>(samples, burst->remaining));

    const double tickRate = streams.connection().GetHardwareTimestampRate();
    // timed stays set until samples or an overflow arrive, so a call that times out leaves the
    // start time in force for the next one.
    if (burst->timed)
        position = {Position::Kind::timedStart, vozodud::timeToTicks(tickRate, burst->startTime)};
    const AlignedRead read = readAligned(buffs, samples, position, deadline);
    if (read.count < 0) {
        metadata.error_code = uhd::rx_metadata_t::ERROR_CODE_BROKEN_CHAIN;
        return 0;
    }
    if (read.overflow) {
        // Reported alone; what was read comes in the next call.
        for (size_t i = 0; i < streams.numChannels(); ++i)
            held.putBack(i, buffs[i], static_cast<size_t>(read.count), read.firstTick);
        // The position stays at the first sample put back, and the burst's remaining count is
        // untouched. With 300 samples read from tick 5000, this call reports the time of tick 5000
        // and no samples, and the next read continues from 5000.
        position = {Position::Kind::continuing, read.firstTick};
        burst->timed = false;
        metadata.error_code = uhd::rx_metadata_t::ERROR_CODE_OVERFLOW;
        metadata.has_time_spec = true;
        metadata.time_spec = vozodud::ticksToTime(tickRate, read.firstTick);
        return 0;
    }
    if (read.count == 0) {
        metadata.error_code = uhd::rx_metadata_t::ERROR_CODE_TIMEOUT;
        return 0;
    }
    burst->timed = false;
    // 1000 samples from tick 5000 make the next read continue at 6000.
    position = {Position::Kind::continuing, read.firstTick + static_cast<uint64_t>(read.count)};
    return delivered(static_cast<size_t>(read.count), read.firstTick, *burst, tickRate, metadata);
}

size_t LimeRxStream::delivered(size_t received, uint64_t firstTick, vozodud::ReceiveBurst& burst,
    double tickRate, uhd::rx_metadata_t& metadata)
{
    metadata.has_time_spec = true;
    metadata.time_spec = vozodud::ticksToTime(tickRate, firstTick);
    if (burst.counted) {
        // The smaller of the two is subtracted so the unsigned count cannot wrap below zero. A
        // burst of 2500 read in calls of 1000 goes to 1500, 500 and 0, the last call having asked
        // for 500.
        burst.remaining -= std::min<uint64_t>(burst.remaining, static_cast<uint64_t>(received));
        if (burst.remaining == 0) {
            // Taken from the burst while it is still the current one, before finishBurst.
            metadata.end_of_burst = burst.endsWithBurstEnd;
            schedule.finishBurst();
        }
    }
    return received;
}

// Polls until there is a burst and the streams run, as either can come first. The check precedes
// the deadline test, so even a zero timeout looks once.
vozodud::ReceiveBurst* LimeRxStream::waitForBurst(Clock::time_point deadline)
{
    for (;;) {
        vozodud::ReceiveBurst* burst = schedule.currentBurst();
        if (burst && streams.active())
            return burst;
        const Clock::time_point now = Clock::now();
        if (now >= deadline)
            return nullptr;
        // Cut to the time left, so the last sleep does not overrun the deadline by a whole step.
        std::this_thread::sleep_for(std::min<Clock::duration>(idleStep, deadline - now));
    }
}

// index is the place in the streamer's channel list, not the device channel: with channels 2 and 0
// listed, index 0 reads channel 2. Returns the samples read, or a negative number on failure.
int LimeRxStream::readChannel(size_t index, void* buffer, size_t samples, long milliseconds,
    lime_compat::StreamMetadata& libraryMetadata)
{
    lime_compat::Connection& board = streams.connection();
    const size_t id = streams.ids()[index];
    if (!streams.convertFc32() && !streams.convertFc64()) {
        const int received = board.ReadStream(id, buffer, samples, milliseconds, libraryMetadata);
        // Converted in place, which works because a link sample and an "sc16" sample both take two
        // 16-bit values.
        if (received > 0 && streams.carriesLinkSamples())
            vozodud::linkToSc16(static_cast<int16_t*>(buffer), static_cast<size_t>(received));
        return received;
    }

    // All channels share this scratch, so each read is converted into the caller's buffer before
    // the next one overwrites it. 1000 samples take 2000 integers here and become 8000 bytes of
    // "fc32" or 16000 of "fc64".
    int16_t* link = scratch.values(samples);
    if (!link)
        return -1;
    const int received = board.ReadStream(id, link, samples, milliseconds, libraryMetadata);
    if (received > 0 && streams.convertFc32())
        vozodud::linkToFc32(link, static_cast<float*>(buffer), static_cast<size_t>(received));
    else if (received > 0)
        vozodud::linkToFc64(link, static_cast<double*>(buffer), static_cast<size_t>(received));
    return received;
}
