#pragma once
// The writes of one chip's channels for a streamer whose channels span
// chips. Each chip has its own library thread, and a chip's side B waits,
// inside its write, for the library's thread to take the side-A packet it
// pairs with: up to the thread's 100 ms wait at a burst's start or after
// a pause. A send that made that wait itself would feed no other chip
// meanwhile, so that chip's thread ran dry, its next packet had to pair
// again, and the waits went on in turn from chip to chip, past a burst's
// time. So a send copies each chip's samples into that chip's writer and
// goes on: the writer writes them on its own thread, side A and side B in
// turns of a few packets, exactly as a send to one chip would.

#include "limesuite_compat/connection.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vozodud {

class ChipWriter
{
public:
    // Makes `samples` of the application's samples at `from` the library's
    // at `to`.
    using Convert = std::function<void(const void* from, int16_t* to, size_t samples)>;

    // `ids`: the chip's library streams, side A first, written in turns of
    // `packetsPerTurn` packets; `capacity`: the samples per channel it may
    // hold at the rate in use, made room for at once (a first send that did
    // it would come late to a time another chip's first write set).
    ChipWriter(lime_compat::Connection& board, std::vector<size_t> ids, size_t packetsPerTurn, Convert convert,
        size_t capacity);
    // What it holds is written first, within a bound.
    ~ChipWriter();
    ChipWriter(const ChipWriter&) = delete;
    ChipWriter& operator=(const ChipWriter&) = delete;

    // Takes up to `samples` of every channel (one buffer each, in the order
    // of the ids) that go with `metadata`, as much as it has room for, and
    // returns how many. Nothing once a write has failed: the streams are
    // closed or the board is gone. `capacity`: as when it was made, at the
    // rate in use now.
    size_t queue(const std::vector<const void*>& buffers, size_t samples,
        const lime_compat::StreamMetadata& metadata, size_t capacity);

private:
    // Samples of every channel queued together, with the metadata of the
    // first; only the last of a burst ends it.
    struct Part
    {
        size_t samples;
        lime_compat::StreamMetadata metadata;
    };
    void run();
    // Writes the part whose samples begin at `from` in the ring; false when
    // a stream refused it.
    bool write(const Part& part, size_t from);

    lime_compat::Connection& board;
    const std::vector<size_t> ids;
    const size_t packetsPerTurn;
    const Convert convert;

    std::mutex mutex;
    std::condition_variable partQueued;
    std::condition_variable partWritten;
    // Per channel, the library's samples as I/Q pairs, `capacity` of them.
    std::vector<std::vector<int16_t>> ring;
    size_t capacity = 0;
    size_t readAt = 0;
    size_t held = 0;
    std::deque<Part> parts;
    bool failed = false;
    bool stopping = false;
    // Of the part being written, where each channel stands. The writer's only.
    std::vector<size_t> done;
    std::thread writer;
};

} // namespace vozodud
