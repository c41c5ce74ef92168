#pragma once
// What a transmit stream reports through ReadStreamStatus, derived from what
// LimeSuite 22.09 gives: StreamChannel::GetInfo, whose counters restart at
// each call, counts FIFO underflows every 100 ms the FIFO stays empty (also
// between bursts) and late packets the board refused; it knows nothing of
// bursts. This record follows the bursts the host writes, folds the counters
// in, and keeps each event until a status read reports it. All times are
// device times.

#include "limesuite_compat/connection.hpp"

#include <cstdint>
#include <mutex>

namespace lime {
class StreamChannel;
}

namespace lime_compat {

class TransmitEvents
{
public:
    // The stream was set up or (re)started: its FIFO is empty.
    void reset(lime::StreamChannel* channel);

    // Library flags for a write about to be made. `lateNow`: the write is
    // timed and its time has already passed.
    uint32_t beginWrite(const StreamMetadata& metadata, bool lateNow, uint64_t deviceNow);
    void endWrite(const StreamMetadata& metadata, size_t taken, size_t asked, uint64_t deviceNow);

    // A zero-length end of burst: the packet LimeSuite holds open must be
    // closed by a write of one padding sample with these flags and time.
    struct Closing
    {
        bool needed;
        uint32_t flags;
        uint64_t time;
    };
    Closing closeBurst();
    void burstClosed(uint64_t deviceNow);

    bool inBurst();

    // Reports and forgets what happened since the last report.
    StreamMetadata take(uint64_t deviceNow);

private:
    void collect(uint64_t deviceNow);
    void reportLate(uint64_t time);
    void finishBurst(uint64_t deviceNow);

    std::mutex mutex;
    lime::StreamChannel* channel = nullptr;
    struct State
    {
        size_t fifoItems = 0;

        bool burstOpen = false;
        bool burstTimed = false;
        uint64_t burstStart = 0;
        bool lastWriteTimed = false;
        uint64_t nextTime = 0; // of the sample after the last one written

        bool ackPending = false;
        bool ackTimed = false;
        uint64_t ackTime = 0;
        bool late = false;
        uint64_t lateTime = 0;
        uint64_t bursts = 0;    // begun so far
        uint64_t lateBurst = 0; // the last one reported late
        bool underrun = false;
        uint64_t underrunTime = 0;
    } s;
};

} // namespace lime_compat
