#include "virtual_board/transmit_queue.hpp"

#include <algorithm>

namespace virtual_board {

void TransmitQueue::push(TransmitPacket&& packet)
{
    packets.push_back(std::move(packet));
}

uint64_t TransmitQueue::headTime(const TransmitPacket& p) const
{
    return std::max(p.arrival, lastTaken);
}

std::optional<uint64_t> TransmitQueue::nextEvent() const
{
    if (packets.empty())
        return std::nullopt;
    const TransmitPacket& p = packets.front();
    const uint64_t head = headTime(p);
    if (p.timed)
        return p.timestamp < head ? head : p.timestamp;
    return std::max(head, playEnd);
}

TransmitQueue::Progress TransmitQueue::advance(uint64_t now, LoopbackBuffer* loopback)
{
    Progress progress;
    while (!packets.empty())
    {
        TransmitPacket& p = packets.front();
        const uint64_t head = headTime(p);
        if (p.timed && p.timestamp < head)
        {
            lastTaken = head;
            ++progress.late;
            packets.pop_front();
            continue;
        }
        const uint64_t start = p.timed ? p.timestamp : std::max(head, playEnd);
        if (start > now)
            break;
        // A packet sent while the loopback was off carries no samples.
        if (loopback && !p.samples[0].empty())
            for (unsigned c = 0; c < p.channelCount; ++c)
                loopback->write(p.sides[c], start, p.samples[c].data(), p.samplesPerChannel);
        if (!p.timed && playEnd > 0 && start > playEnd)
            ++progress.afterGap;
        lastTaken = start;
        playEnd = start + p.samplesPerChannel;
        ++progress.played;
        packets.pop_front();
    }
    return progress;
}

bool TransmitQueue::accepted(int request) const
{
    const size_t window = std::min(packets.size(), fifoPackets);
    for (size_t i = packets.size(); i > window; --i)
        if (packets[i - 1].request == request)
            return false;
    return true;
}

std::optional<uint64_t> TransmitQueue::acceptanceBound(int request) const
{
    size_t last = packets.size();
    while (last > fifoPackets && packets[last - 1].request != request)
        --last;
    if (last <= fifoPackets)
        return std::nullopt;
    // The packets that have to leave the head first. The first leaves at
    // the next event; an untimed packet followed by another holds the head
    // for its samples, while a timed one may go at once (late) and a timed
    // successor may leave as early as the packet before it.
    const size_t leaving = last - fifoPackets;
    uint64_t at = *nextEvent();
    for (size_t i = 0; i + 1 < leaving; ++i)
        if (!packets[i].timed && !packets[i + 1].timed)
            at += packets[i].samplesPerChannel;
    return at;
}

void TransmitQueue::dropNotAccepted()
{
    if (packets.size() > fifoPackets)
        packets.resize(fifoPackets);
}

void TransmitQueue::clear()
{
    packets.clear();
    lastTaken = 0;
    playEnd = 0;
}

} // namespace virtual_board
