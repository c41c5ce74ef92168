#pragma once
// The receive streamer get_rx_stream hands out: one library stream per listed
// channel, started and stopped by stream commands, read straight into the
// application's buffers.

#include "limesuite_compat/connection.hpp"
#include "streaming/link_samples.hpp"
#include "streaming/held_samples.hpp"
#include "streaming/library_streams.hpp"
#include "streaming/receive_schedule.hpp"
#include "streaming/timeouts.hpp"

#include <uhd/stream.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class LimeRxStream : public uhd::rx_streamer
{
public:
    LimeRxStream(std::shared_ptr<lime_compat::Connection> connection,
        const uhd::stream_args_t& args);
    ~LimeRxStream() override = default;

    size_t get_num_channels() const override;
    size_t get_max_num_samps() const override;
    size_t recv(const buffs_type& buffs, const size_t nsamps_per_buff,
        uhd::rx_metadata_t& metadata, const double timeout = 0.1,
        const bool one_packet = false) override;
    void issue_stream_cmd(const uhd::stream_cmd_t& command) override;

    // Its streams run: what a B210's ATR state follows.
    bool streaming() const { return streams.active(); }

    // A command written to the stream_cmd property of one of its channels.
    void issueChannelStreamCmd(size_t channel, const uhd::stream_cmd_t& command);
    // A newer streamer took over a channel: recv reports ERROR_CODE_BROKEN_CHAIN from now on.
    void release() { streams.release(); }

private:
    using Clock = std::chrono::steady_clock;

    // Where the next call's samples start, as far as the calls before settled it.
    struct Position
    {
        enum class Kind {
            fresh,      // the streams (re)started untimed: the channels line up where they can
            timedStart, // a timed command: from `tick`, what comes before is discarded
            continuing, // from `tick`, where the last call ended
        };
        Kind kind = Kind::fresh;
        uint64_t tick = 0;
    };
    // What one aligned read placed: `count` samples on every channel from
    // `firstTick` (0: none came in time; negative: the library failed).
    struct AlignedRead
    {
        int count;
        uint64_t firstTick;
        bool overflow;
    };
    // One channel's next run of samples, from what is held or from the library.
    struct Piece
    {
        int count;
        uint64_t tick;
        bool dropped; // the library lost samples just before it
    };

    size_t receive(const buffs_type& buffs, size_t samples, uhd::rx_metadata_t& metadata,
        double timeout, bool onePacket);
    // What a call that delivers `received` samples from `firstTick` reports,
    // and the burst's count it uses up.
    size_t delivered(size_t received, uint64_t firstTick, vozodud::ReceiveBurst& burst,
        double tickRate, uhd::rx_metadata_t& metadata);
    // Waits, in steps of at most 10 ms, for a command to serve; null at the deadline.
    vozodud::ReceiveBurst* waitForBurst(Clock::time_point deadline);
    // Fills every channel's buffer with the samples of the same ticks, the
    // same count on each, from `position` on (streaming/aligned_reads.cpp).
    AlignedRead readAligned(const buffs_type& buffs, size_t samples, const Position& position,
        vozodud::CallDeadline& deadline);
    Piece readPiece(size_t index, void* buffer, size_t samples, vozodud::CallDeadline& deadline);
    // One library read into the caller's buffer, made "sc16" there or "fc32" or "fc64" from the scratch.
    int readChannel(size_t index, void* buffer, size_t samples, long milliseconds,
        lime_compat::StreamMetadata& libraryMetadata);

    vozodud::LibraryStreams streams;
    vozodud::ReceiveSchedule schedule{streams};
    vozodud::LinkScratch scratch;
    vozodud::HeldSamples held;
    Position position;
    unsigned startsSeen = 0;
    std::vector<size_t> placed; // per channel, during readAligned
};
