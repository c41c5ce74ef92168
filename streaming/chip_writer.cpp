#include "streaming/chip_writer.hpp"

#include <algorithm>
#include <chrono>
#include <exception>

namespace vozodud {

namespace {
// Long enough for side B's wait on the library's thread (100 ms) to end
// before the write's own: a write that gives up first sends B's packet
// unpaired. A shorter write only comes round again.
constexpr long writeMilliseconds = 500;
// What a streamer going away lets its writer still write: the close that
// follows then plays it out as it would a one-chip send's.
constexpr auto drainLimit = std::chrono::seconds(1);
} // namespace

ChipWriter::ChipWriter(lime_compat::Connection& board, std::vector<size_t> ids, size_t packetsPerTurn, Convert convert,
    size_t capacity)
    : board(board), ids(std::move(ids)), packetsPerTurn(packetsPerTurn), convert(std::move(convert)),
      ring(this->ids.size(), std::vector<int16_t>(2 * capacity)), capacity(capacity), done(this->ids.size(), 0),
      writer([this] { run(); })
{
}

ChipWriter::~ChipWriter()
{
    {
        std::unique_lock<std::mutex> lock(mutex);
        partWritten.wait_for(lock, drainLimit, [this] { return parts.empty(); });
        stopping = true;
    }
    partQueued.notify_all();
    writer.join();
}

size_t ChipWriter::queue(const std::vector<const void*>& buffers, size_t samples,
    const lime_compat::StreamMetadata& metadata, size_t capacity)
{
    size_t writeAt = 0, taken = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (failed || (samples == 0 && !metadata.endOfBurst))
            return 0;
        // The ring follows the rate, while it holds nothing.
        if (parts.empty() && capacity > 0 && capacity != this->capacity) {
            try {
                for (std::vector<int16_t>& channel : ring)
                    channel.resize(2 * capacity);
            } catch (const std::exception&) {
                return 0;
            }
            this->capacity = capacity;
            readAt = 0;
        }
        writeAt = this->capacity > 0 ? (readAt + held) % this->capacity : 0;
        // A part never wraps: the rest goes in the next.
        taken = std::min({samples, this->capacity - held, this->capacity - writeAt});
        if (taken == 0 && samples > 0)
            return 0;
    }
    // Only this call touches the ring beyond what is held.
    for (size_t k = 0; k < ids.size() && taken > 0; ++k)
        convert(buffers[k], &ring[k][2 * writeAt], taken);
    const Part part{taken, metadata.part(0, taken == samples)};
    {
        std::lock_guard<std::mutex> lock(mutex);
        parts.push_back(part);
        held += taken;
    }
    partQueued.notify_one();
    return taken;
}

void ChipWriter::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        partQueued.wait(lock, [this] { return stopping || !parts.empty(); });
        if (stopping)
            return;
        const Part part = parts.front();
        const size_t from = readAt;
        lock.unlock();
        const bool written = write(part, from);
        lock.lock();
        parts.pop_front();
        held -= part.samples;
        if (capacity > 0)
            readAt = (from + part.samples) % capacity;
        if (!written) {
            failed = true;
            parts.clear();
            held = 0;
        }
        partWritten.notify_all();
    }
}

bool ChipWriter::write(const Part& part, size_t from)
{
    if (part.samples == 0) {
        bool closed = true;
        for (const size_t id : ids)
            closed = board.WriteStream(id, nullptr, 0, writeMilliseconds, part.metadata) >= 0 && closed;
        return closed;
    }
    // The library's thread takes a packet of each side in turn and waits on
    // a side that has none: the sides go a few packets at a time, of the
    // size the chip's packets have now (a stream set up on its other side
    // lays them out anew).
    const size_t turn = std::max<size_t>(packetsPerTurn * board.GetStreamSize(ids.front()), 1);
    std::fill(done.begin(), done.end(), 0);
    for (;;) {
        const size_t least = *std::min_element(done.begin(), done.end());
        if (least == part.samples)
            return true;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopping)
                return false;
        }
        for (size_t k = 0; k < ids.size(); ++k) {
            const size_t turnEnd = std::min(part.samples, least + turn);
            if (done[k] >= turnEnd)
                continue;
            const int written = board.WriteStream(ids[k], &ring[k][2 * (from + done[k])], turnEnd - done[k],
                writeMilliseconds, part.metadata.part(done[k], turnEnd == part.samples));
            if (written < 0)
                return false;
            done[k] += static_cast<size_t>(written);
        }
    }
}

} // namespace vozodud
