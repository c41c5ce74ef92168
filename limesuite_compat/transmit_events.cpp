#include "limesuite_compat/transmit_events.hpp"

#include "limesuite_compat/lime_streamer.hpp"

namespace lime_compat {

namespace {
// a reached b, on the wrapping device clock
bool reached(uint64_t a, uint64_t b)
{
    return static_cast<int64_t>(a - b) >= 0;
}
} // namespace

void TransmitEvents::reset(lime::StreamChannel* streamChannel)
{
    std::lock_guard<std::mutex> lock(mutex);
    s = State{};
    channel = streamChannel;
}

void TransmitEvents::collect(uint64_t deviceNow)
{
    const lime::StreamChannel::Info info = channel->GetInfo();
    s.fifoItems = info.fifoItemsCount;
    // The board flags each late packet; a burst is reported late once.
    if (info.droppedPackets > 0)
        reportLate(deviceNow);
    // An empty FIFO is an underrun only inside a burst that has begun.
    const bool inBurst = s.burstOpen && !(s.burstTimed && !reached(deviceNow, s.burstStart));
    if (info.underrun > 0 && inBurst && !s.underrun)
    {
        s.underrun = true;
        s.underrunTime = deviceNow;
    }
}

void TransmitEvents::reportLate(uint64_t time)
{
    if (s.lateBurst == s.bursts)
        return;
    s.lateBurst = s.bursts;
    s.late = true;
    s.lateTime = time;
}

uint32_t TransmitEvents::beginWrite(const StreamMetadata& metadata, bool lateNow, uint64_t deviceNow)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!s.burstOpen)
    {
        collect(deviceNow); // underflows of the pause before this burst are no underruns
        ++s.bursts;
        s.burstOpen = true;
        s.burstTimed = metadata.hasTimestamp;
        s.burstStart = metadata.timestamp;
    }
    if (lateNow)
        reportLate(metadata.timestamp);
    return (metadata.hasTimestamp ? lime::RingFIFO::SYNC_TIMESTAMP : 0)
        | (metadata.endOfBurst ? lime::RingFIFO::END_BURST : 0);
}

void TransmitEvents::endWrite(const StreamMetadata& metadata, size_t taken, size_t asked, uint64_t deviceNow)
{
    std::lock_guard<std::mutex> lock(mutex);
    s.lastWriteTimed = metadata.hasTimestamp;
    s.nextTime = (metadata.hasTimestamp ? metadata.timestamp : s.nextTime) + taken;
    // LimeSuite closes the burst only when the write was taken whole.
    if (metadata.endOfBurst && taken == asked)
        finishBurst(deviceNow);
}

bool TransmitEvents::inBurst()
{
    std::lock_guard<std::mutex> lock(mutex);
    return s.burstOpen;
}

TransmitEvents::Closing TransmitEvents::closeBurst()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!s.burstOpen)
        return {false, 0, 0};
    const uint32_t flags = lime::RingFIFO::END_BURST | (s.lastWriteTimed ? lime::RingFIFO::SYNC_TIMESTAMP : 0);
    return {true, flags, s.nextTime};
}

void TransmitEvents::burstClosed(uint64_t deviceNow)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (s.burstOpen)
        finishBurst(deviceNow);
}

void TransmitEvents::finishBurst(uint64_t deviceNow)
{
    collect(deviceNow);
    s.burstOpen = false;
    s.ackPending = true;
    s.ackTimed = s.burstTimed;
    s.ackTime = s.nextTime - 1;
}

StreamMetadata TransmitEvents::take(uint64_t deviceNow)
{
    std::lock_guard<std::mutex> lock(mutex);
    StreamMetadata status;
    if (!channel)
        return status;
    collect(deviceNow);
    // Acknowledged once the host FIFO has handed the burst to the board and,
    // for a timed burst, the device time has passed its last sample.
    const bool ackDue = s.ackPending && s.fifoItems == 0 && (!s.ackTimed || reached(deviceNow, s.ackTime));
    status.endOfBurst = ackDue;
    status.lateTimestamp = s.late;
    status.packetDropped = s.underrun;
    status.hasTimestamp = ackDue || s.late || s.underrun;
    status.timestamp = s.underrun ? s.underrunTime
        : s.late                 ? s.lateTime
        : ackDue && s.ackTimed   ? s.ackTime
        : ackDue               ? deviceNow
                               : 0;
    if (ackDue)
        s.ackPending = false;
    s.late = false;
    s.underrun = false;
    return status;
}

} // namespace lime_compat
