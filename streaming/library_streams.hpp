#pragma once
// The library streams one streamer owns, one per listed channel, set up
// together when the streamer is made and closed together when it goes. Both
// streamers build on this: the channel list, the CPU-format table and the
// start and stop of every stream live here once.

#include "limesuite_compat/connection.hpp"

#include <uhd/stream.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace vozodud {

class LibraryStreams
{
public:
    // Throws what checkRequest throws, or uhd::runtime_error naming
    // `streamerName` when the library refuses a stream.
    LibraryStreams(std::shared_ptr<lime_compat::Connection> connection,
        const uhd::stream_args_t& args, bool transmit, const char* streamerName);
    // Stops the streams if they run, then closes every one.
    ~LibraryStreams();
    LibraryStreams(const LibraryStreams&) = delete;
    LibraryStreams& operator=(const LibraryStreams&) = delete;

    // Refuses, before anything changes, what no stream could be set up for:
    // on receive a format UHD's item-size look-up does not know (what it
    // throws), a CPU format other than "fc32", "sc16" and "fc64", or a
    // channel the board lacks (uhd::runtime_error naming `streamerName`).
    static void checkRequest(const lime_compat::Connection& board, const uhd::stream_args_t& args,
        bool transmit, const char* streamerName);

    lime_compat::Connection& connection() const { return *board; }
    const std::vector<size_t>& ids() const { return streamIds; }
    // The device channels served, one per id, in list order.
    const std::vector<size_t>& channels() const { return channelList; }
    size_t numChannels() const { return channelList.size(); }
    // The application's format is "fc32": the streamer converts between it
    // and the link's samples itself.
    bool convertFc32() const { return fc32; }
    // The application's format is "fc64": the streamer converts between
    // it and the link's samples itself.
    bool convertFc64() const { return fc64; }
    // The library hands over or takes the link's own samples, and the
    // streamer makes the application's format of them.
    bool carriesLinkSamples() const { return linkSamples; }
    // Bytes of one sample (I and Q) in the application's format.
    size_t cpuSampleBytes() const { return sampleBytes; }
    // Samples one library transfer carries.
    size_t streamSize() const;

    bool active() const { return running.load(std::memory_order_acquire); }
    // Counts the starts: the streams' earlier samples are gone after each.
    unsigned starts() const { return startCount.load(std::memory_order_acquire); }
    // A newer streamer took over one of the channels: every stream is closed
    // and the streamer delivers nothing more. Any thread; calls under way
    // end within their timeouts, later ones fail on the closed ids.
    void release();
    bool released() const { return releasedAll.load(std::memory_order_acquire); }
    // Start or stop every stream, in list order; nothing when already so.
    void start();
    void stop();

private:
    void closeAll();

    std::shared_ptr<lime_compat::Connection> board;
    std::vector<size_t> streamIds;
    std::vector<size_t> channelList;
    bool fc32 = false;
    bool fc64 = false;
    bool linkSamples = false;
    size_t sampleBytes = 0;
    std::atomic<bool> running{false};
    std::atomic<unsigned> startCount{0};
    std::atomic<bool> releasedAll{false};
};

} // namespace vozodud
