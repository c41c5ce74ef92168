#include "virtual_board/link_endpoint.hpp"

#include "virtual_board/tsp_mixer.hpp"

#include <algorithm>
#include <climits>

namespace virtual_board {
namespace {

// Register state older than this is read again: retuning mid-stream shows
// within about a millisecond, and reading costs little per transfer.
constexpr auto stateLifetime = std::chrono::milliseconds(1);
// Never let the receiver lag the counter by more than this, so the loopback
// window always covers the lag and what the transmitter queued ahead of it.
constexpr uint64_t maxLagSamples = LoopbackBuffer::windowSamples / 2;

} // namespace

void Endpoint::attach(int i, int handleStride, const std::atomic<bool>& stall,
                      const std::atomic<bool>& unplug)
{
    index = i;
    stride = handleStride;
    stalled = &stall;
    unplugged = &unplug;
    // The most any layout puts in one channel of a packet.
    for (auto& s : scratch)
        s.resize(packet::samplesPerChannel(packet::SampleWidth::bits12, 1));
}

bool Endpoint::needsState(Clock::time_point now) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return stateStale || chipWritten || now - stateTime > stateLifetime;
}

void Endpoint::noteChipWrite(Clock::time_point when)
{
    std::lock_guard<std::mutex> lock(mutex);
    chipWritten = true;
    chipWriteTime = when;
}

void Endpoint::applyState(const ChipState& s, Clock::time_point readAt)
{
    std::lock_guard<std::mutex> lock(mutex);
    const ReceiveChain* latest = chainChanges.empty() ? signalChains : chainChanges.back().chains;
    if (s.chains[0] != latest[0] || s.chains[1] != latest[1])
    {
        // Timed by the last write, even one made while the registers were
        // read: what the read found may hold it, and it must not show
        // before it was made. Samples already made keep what they were
        // made with.
        const auto changedAt = chipWritten ? chipWriteTime : readAt;
        const uint64_t from = std::max(receiveNext, clock.sampleAt(changedAt));
        chainChanges.push_back({from, {s.chains[0], s.chains[1]}});
    }
    // A write made while the registers were read may be only half in `s`.
    chipWritten = chipWritten && chipWriteTime >= readAt;
    state = s;
    stateStale = false;
    stateTime = readAt;
    clock.setRate(state.linkRateHz, readAt);
    for (int side = 0; side < 2; ++side)
        signals[side].configure(scenario, scenarioRevision, signalChains[side], state.width);
    changed.notify_all();
}

void Endpoint::settleChainChanges()
{
    if (chainChanges.empty())
        return;
    for (int side = 0; side < 2; ++side)
    {
        signalChains[side] = chainChanges.back().chains[side];
        signals[side].configure(scenario, scenarioRevision, signalChains[side], state.width);
    }
    chainChanges.clear();
}

void Endpoint::setScenario(const Scenario& s, unsigned revision, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex);
    scenario = s;
    scenarioRevision = revision;
    clock.setPaced(s.paced, now);
    stateStale = true;
    changed.notify_all();
}

int Endpoint::newHandle()
{
    serial = serial >= INT_MAX / stride - 1 ? 0 : serial + 1;
    return serial * stride + index;
}

bool Endpoint::blocked() const
{
    return stalled->load() || unplugged->load();
}

size_t Endpoint::samplesPerPacket() const
{
    return packet::samplesPerChannel(state.width, state.channelCount);
}

std::deque<Endpoint::ReadTransfer>::iterator Endpoint::findRead(int handle)
{
    return std::find_if(reads.begin(), reads.end(), [&](const ReadTransfer& t) { return t.handle == handle; });
}

std::deque<Endpoint::WriteTransfer>::iterator Endpoint::findWrite(int handle)
{
    return std::find_if(writes.begin(), writes.end(), [&](const WriteTransfer& t) { return t.handle == handle; });
}

// ---------------------------------------------------------------- receive

int Endpoint::beginRead(char* buffer, uint32_t length)
{
    std::lock_guard<std::mutex> lock(mutex);
    const int handle = newHandle();
    reads.push_back({handle, buffer, uint32_t(length / packet::packetBytes)});
    receiving = true;
    return handle;
}

bool Endpoint::waitRead(int handle, Clock::time_point deadline, const Refresh& refresh)
{
    while (true)
    {
        refresh();
        Lock lock(mutex);
        const auto it = findRead(handle);
        if (it == reads.end())
            return false;
        if (it->done)
            return true;
        auto now = Clock::now();
        Clock::time_point wakeAt = deadline;
        if (!blocked() && clock.running() && serveReads(&*it, now, wakeAt))
            return true;
        if (now >= deadline)
            return false;
        changed.wait_until(lock, std::min(deadline, wakeAt));
    }
}

bool Endpoint::serveReads(const ReadTransfer* target, Clock::time_point now, Clock::time_point& wakeAt)
{
    for (ReadTransfer& t : reads)
    {
        if (!t.done && !serve(t, now))
        {
            wakeAt = clock.timeOf(receiveNext + t.packets * samplesPerPacket());
            if (wakeAt != Clock::time_point::max())
                wakeAt += receiveLatency;
            return false;
        }
        if (&t == target)
            return true;
    }
    return false;
}

bool Endpoint::serve(ReadTransfer& t, Clock::time_point now)
{
    const uint64_t spp = samplesPerPacket();
    if (dropPacketsArmed > 0)
    {
        receiveNext += dropPacketsArmed * spp;
        count.receivePacketsLost += dropPacketsArmed;
        dropPacketsArmed = 0;
    }
    if (failReadsArmed > 0)
    {
        // The transfer fails; the packets the FPGA sent into it are gone.
        --failReadsArmed;
        ++count.failedReads;
        receiveNext += t.packets * spp;
        count.receivePacketsLost += t.packets;
        t.done = true;
        t.bytes = 0;
        changed.notify_all();
        return true;
    }
    dropOverflow(clock.sampleAt(now));
    const uint64_t end = receiveNext + t.packets * spp;
    if (clock.paced() && clock.sampleAt(now - receiveLatency) < end)
        return false;
    clock.advanceTo(end);
    advanceTransmit(clock.sampleAt(now));

    for (uint32_t p = 0; p < t.packets; ++p)
        generatePacket(reinterpret_cast<uint8_t*>(t.buffer) + p * packet::packetBytes);
    t.done = true;
    t.bytes = int(t.packets * packet::packetBytes);
    changed.notify_all();
    return true;
}

void Endpoint::dropOverflow(uint64_t now)
{
    const uint64_t spp = samplesPerPacket();
    if (now <= receiveNext)
        return;
    uint64_t queued = 0; // what the host's queued transfers can take right away
    for (const ReadTransfer& t : reads)
        if (!t.done)
            queued += t.packets;
    // The FIFO holds packets on top of those already in the host's transfers.
    const uint64_t room = std::min(receiveFifoPackets + queued, maxLagSamples / spp);
    const uint64_t waiting = (now - receiveNext) / spp;
    if (waiting <= room)
        return;
    const uint64_t lost = waiting - room; // the oldest go first
    receiveNext += lost * spp;
    count.receivePacketsLost += lost;
    count.receiveOverflows += lost;
}

void Endpoint::generatePacket(uint8_t* out)
{
    const size_t spp = samplesPerPacket();
    uint8_t* payload = out + packet::headerBytes;
    const auto shifted = [&](unsigned c) { return loopShiftCycles(state.sides[c]) != 0; };
    if (scenario.loopback && !shifted(0) && (state.channelCount < 2 || !shifted(1)))
    {
        // What was played comes back as it was: packed where it is kept.
        loopback.packPayload(state.sides, state.channelCount, receiveNext, spp, state.width, payload);
    }
    else
    {
        const packet::Iq* channels[2] = {scratch[0].data(), scratch[1].data()};
        for (unsigned c = 0; c < state.channelCount; ++c)
        {
            const unsigned side = state.sides[c];
            if (scenario.loopback)
            {
                loopback.read(side, receiveNext, spp, scratch[c].data());
                if (const double cycles = loopShiftCycles(side); cycles != 0)
                    shiftSamples(scratch[c].data(), spp, receiveNext, cycles, packet::fullScale(state.width));
            }
            else
                generateSide(side, spp, scratch[c].data());
        }
        packet::packPayload(channels, state.channelCount, spp, state.width, payload);
    }
    // The header is made with the packet, at its last sample's time: a late
    // packet refused after that shows only in a later one.
    const bool flag = !transmitDropFlags.empty() && transmitDropFlags.front() < receiveNext + spp;
    if (flag)
        transmitDropFlags.pop_front();
    packet::writeReceiveHeader(out, receiveNext, flag);
    receiveNext += spp;
    ++count.receivePackets;
    // Changes this packet reached hold for both sides from here on.
    while (!chainChanges.empty() && chainChanges.front().fromSample <= receiveNext)
    {
        for (int side = 0; side < 2; ++side)
            signalChains[side] = chainChanges.front().chains[side];
        chainChanges.pop_front();
    }
    for (int side = 0; side < 2; ++side)
        signals[side].configure(scenario, scenarioRevision, signalChains[side], state.width);
}

double Endpoint::loopShiftCycles(unsigned side) const
{
    const double shiftHz = state.transmitShiftHz[side] + state.chains[side].ncoShiftHz;
    const double rateHz = state.chains[side].sampleRateHz;
    return scenario.loopbackThroughMixers && shiftHz != 0 && rateHz > 0 ? shiftHz / rateHz : 0;
}

void Endpoint::generateSide(unsigned side, size_t count, packet::Iq* out)
{
    ReceiveSignal& signal = signals[side];
    uint64_t sample = receiveNext;
    const uint64_t end = receiveNext + count;
    for (const ChainChange& change : chainChanges)
    {
        if (change.fromSample >= end)
            break;
        if (change.fromSample > sample)
        {
            signal.generate(sample, size_t(change.fromSample - sample), out + (sample - receiveNext));
            sample = change.fromSample;
        }
        signal.configure(scenario, scenarioRevision, change.chains[side], state.width);
    }
    signal.generate(sample, size_t(end - sample), out + (sample - receiveNext));
}

int Endpoint::finishRead(int handle)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = findRead(handle);
    if (it == reads.end())
        return 0;
    const int bytes = it->done ? it->bytes : 0;
    reads.erase(it);
    return bytes;
}

void Endpoint::abortReads()
{
    std::lock_guard<std::mutex> lock(mutex);
    reads.clear();
    receiving = false;
    changed.notify_all();
}

// --------------------------------------------------------------- transmit

void Endpoint::advanceTransmit(uint64_t now)
{
    while (true)
    {
        const auto progress = transmit.advance(now, scenario.loopback ? &loopback : nullptr);
        count.transmitPackets += progress.played;
        count.transmitPacketsLate += progress.late;
        count.transmitPacketsAfterGap += progress.afterGap;
        // Each late packet flags one receive packet header, which is how
        // LimeSuite learns of it.
        transmitDropFlags.insert(transmitDropFlags.end(), progress.late, now);
        if (progress.played || progress.late)
            changed.notify_all();
        // Unpaced with nobody reading, the counter moves for the
        // transmitter instead: the next packet plays at once.
        const auto next = transmit.nextEvent();
        if (!next || clock.paced() || !clock.running() || receiving)
            return;
        clock.advanceTo(*next);
        now = *next;
    }
}

int Endpoint::beginWrite(const uint8_t* buffer, uint32_t length, Clock::time_point now)
{
    Lock lock(mutex);
    const int handle = newHandle();
    if (failWritesArmed > 0)
    {
        --failWritesArmed;
        ++count.failedWrites;
        writes.push_back({handle, 0});
        return handle;
    }
    if (transmitHeld)
    {
        writes.push_back({handle, int(length), buffer});
        return handle;
    }
    const uint64_t arrival = clock.sampleAt(now);
    const PacketLayout layout = packetLayout();
    // Unpacking is most of a write's work and needs nothing shared: done
    // without the lock, it never holds up the receive side, as the two
    // directions of a real board's link do not hold up each other.
    lock.unlock();
    std::vector<TransmitPacket> packets = unpackTransfer(buffer, length, handle, arrival, layout);
    lock.lock();
    // The transfer is in once unpacked: the receive side may have made its
    // packets past the time it began meanwhile, and nothing may play where
    // it has already listened.
    const uint64_t arrived = clock.sampleAt(Clock::now());
    for (TransmitPacket& p : packets)
    {
        p.arrival = arrived;
        transmit.push(std::move(p));
    }
    writes.push_back({handle, int(length)});
    advanceTransmit(arrived);
    return handle;
}

Endpoint::PacketLayout Endpoint::packetLayout() const
{
    // Only the loopback listens to what is played: without it a packet's
    // samples are counted, not decoded, so that transmitting costs the host
    // what real hardware costs it.
    return {state.channelCount, {state.sides[0], state.sides[1]}, state.width, samplesPerPacket(), scenario.loopback};
}

std::vector<TransmitPacket> Endpoint::unpackTransfer(const uint8_t* buffer, uint32_t length, int handle,
                                                     uint64_t arrival, const PacketLayout& layout)
{
    std::vector<TransmitPacket> packets;
    for (size_t offset = 0; offset + packet::headerBytes <= length; offset += packet::packetBytes)
    {
        const packet::TransmitHeader header = packet::readTransmitHeader(buffer + offset);
        const size_t bytes = std::min<size_t>(header.payloadBytes, length - offset - packet::headerBytes);
        TransmitPacket& p = packets.emplace_back();
        p.request = handle;
        p.arrival = arrival;
        p.timestamp = header.counter;
        p.timed = header.timed;
        p.channelCount = layout.channelCount;
        if (!layout.decode)
        {
            p.samplesPerChannel = std::min(bytes, packet::payloadBytes)
                / packet::bytesPerSampleTime(layout.width, layout.channelCount);
            continue;
        }
        packet::Iq* channels[2] = {nullptr, nullptr};
        for (unsigned c = 0; c < p.channelCount; ++c)
        {
            p.sides[c] = layout.sides[c];
            p.samples[c].resize(layout.capacity);
            channels[c] = p.samples[c].data();
        }
        p.samplesPerChannel = packet::unpackPayload(buffer + offset + packet::headerBytes, bytes,
                                                    p.channelCount, layout.width, channels);
    }
    return packets;
}

void Endpoint::holdTransmit(bool held, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex);
    transmitHeld = held;
    if (held)
        return;
    // What waited comes in now, in the order it was sent.
    const uint64_t arrival = clock.sampleAt(now);
    for (WriteTransfer& t : writes)
    {
        if (!t.waiting)
            continue;
        for (TransmitPacket& p : unpackTransfer(t.waiting, uint32_t(t.bytes), t.handle, arrival, packetLayout()))
            transmit.push(std::move(p));
        t.waiting = nullptr;
    }
    advanceTransmit(arrival);
    changed.notify_all();
}

bool Endpoint::waitWrite(int handle, Clock::time_point deadline, const Refresh& refresh)
{
    while (true)
    {
        refresh();
        Lock lock(mutex);
        const auto it = findWrite(handle);
        if (it == writes.end())
            return false;
        const auto now = Clock::now();
        Clock::time_point wakeAt = deadline;
        if (!blocked() && !it->waiting)
        {
            if (it->bytes == 0) // failed transfers complete at once
                return true;
            advanceTransmit(clock.sampleAt(now));
            if (transmit.accepted(handle))
                return true;
            if (const auto acceptable = transmit.acceptanceBound(handle))
                wakeAt = clock.timeOf(*acceptable);
        }
        if (now >= deadline)
            return false;
        changed.wait_until(lock, std::min(deadline, wakeAt));
    }
}

int Endpoint::finishWrite(int handle)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = findWrite(handle);
    if (it == writes.end())
        return 0;
    const int bytes = it->bytes;
    writes.erase(it);
    return bytes;
}

void Endpoint::abortWrites()
{
    std::lock_guard<std::mutex> lock(mutex);
    transmit.dropNotAccepted();
    writes.clear();
    changed.notify_all();
}

// ---------------------------------------------------------------- control

void Endpoint::setRunning(bool running, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex);
    clock.setRunning(running, now);
    if (!running)
        receiving = false;
    settleChainChanges();
    stateStale = true;
    changed.notify_all();
}

void Endpoint::resetTimestamp(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex);
    clock.reset(now);
    settleChainChanges();
    receiveNext = 0;
    transmit.clear();
    loopback.clear();
    transmitDropFlags.clear();
    changed.notify_all();
}

void Endpoint::resetBuffersIfIdle(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (clock.running())
        return;
    settleChainChanges();
    receiveNext = clock.sampleAt(now);
    transmit.clear();
    loopback.clear();
    transmitDropFlags.clear();
}

void Endpoint::armFaults(unsigned dropPackets, unsigned failReads, unsigned failWrites)
{
    std::lock_guard<std::mutex> lock(mutex);
    dropPacketsArmed += dropPackets;
    failReadsArmed += failReads;
    failWritesArmed += failWrites;
}

void Endpoint::delayReceive(Clock::duration latency)
{
    std::lock_guard<std::mutex> lock(mutex);
    receiveLatency = latency;
    changed.notify_all();
}

void Endpoint::disarmFaults()
{
    std::lock_guard<std::mutex> lock(mutex);
    dropPacketsArmed = failReadsArmed = failWritesArmed = 0;
    receiveLatency = Clock::duration{0};
    changed.notify_all();
}

void Endpoint::wake()
{
    std::lock_guard<std::mutex> lock(mutex);
    changed.notify_all();
}

LinkCounters Endpoint::counters(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex);
    advanceTransmit(clock.sampleAt(now));
    return count;
}

void Endpoint::resetCounters()
{
    std::lock_guard<std::mutex> lock(mutex);
    count = LinkCounters{};
}

uint64_t Endpoint::sampleCounter(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex);
    return clock.sampleAt(now);
}

} // namespace virtual_board
