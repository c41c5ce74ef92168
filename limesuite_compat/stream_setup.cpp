// Setting streams up, starting, stopping and closing them. Every call here
// may start or stop a chip's stream threads, which restarts its sample
// counter, so each runs inside the device clock's watch.

#include "limesuite_compat/connection.hpp"

#include "limesuite_compat/connection_impl.hpp"

#include "limesuite_compat/lime_streamer.hpp"
#include <dataTypes.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace lime_compat {

namespace {

bool knownFormat(StreamConfig::StreamDataFormat format)
{
    return format == StreamConfig::FMT_INT16 || format == StreamConfig::FMT_INT12
        || format == StreamConfig::FMT_FLOAT32;
}

lime::StreamConfig::StreamDataFormat limeFormat(StreamConfig::StreamDataFormat format)
{
    switch (format)
    {
    case StreamConfig::FMT_INT16: return lime::StreamConfig::FMT_INT16;
    case StreamConfig::FMT_INT12: return lime::StreamConfig::FMT_INT12;
    default: return lime::StreamConfig::FMT_FLOAT32;
    }
}

// What the host exchanges per sample: two floats, or two 16-bit integers
// (the 12-bit format too, sign-extended).
size_t sampleBytes(StreamConfig::StreamDataFormat format)
{
    return format == StreamConfig::FMT_FLOAT32 ? 2 * sizeof(float) : 2 * sizeof(int16_t);
}

// One packet's samples per channel, as LimeSuite lays out the chip's
// packets: shared by as many sides as were in use at the chip's last stream
// set-up (closing a stream does not change the layout), 16-bit when any
// stream in use asks for 16-bit samples on the link.
size_t packetSamples(const lime::Streamer& streamer)
{
    bool wide = false;
    for (int side = 0; side < 2; ++side)
    {
        const lime::StreamChannel& rx = streamer.mRxStreams[side];
        const lime::StreamChannel& tx = streamer.mTxStreams[side];
        wide = wide || (rx.used && rx.config.linkFormat != lime::StreamConfig::FMT_INT12)
            || (tx.used && tx.config.linkFormat != lime::StreamConfig::FMT_INT12);
    }
    return (wide ? lime::samples16InPkt : lime::samples12InPkt) / std::max(streamer.streamSize, 1);
}

// Receive packets the board may have made and the host not yet seen:
// LimeSuite keeps this many transfers queued, of a batch of packets each.
uint64_t receivePacketsInFlight(const lime::Streamer& streamer)
{
    const int transfers = streamer.dataPort->GetBuffersCount();
    const int packets = streamer.dataPort->CheckStreamSize(static_cast<int>(streamer.rxBatchSize));
    return uint64_t(std::max(transfers, 0)) * uint64_t(std::max(packets, 0));
}

bool threadsRun(const lime::Streamer& streamer)
{
    return streamer.rxThread.joinable() || streamer.txThread.joinable();
}

// LimeSuite stops a chip's streaming to set up a stream on a side it did
// not use, since the packet layout changes: also when it then refuses the
// set-up.
bool setupStopsTheChip(const lime::Streamer& streamer, size_t side)
{
    return threadsRun(streamer) && !streamer.mRxStreams[side].used && !streamer.mTxStreams[side].used;
}

// The sides a first start lays the chip's packets out for. LimeSuite counts
// them at each set-up only, and a stream closed since leaves its side in
// the count: its threads would then split packets the FPGA, which enables
// the sides in use, does not.
void layOutForSidesInUse(lime::Streamer& streamer)
{
    if (threadsRun(streamer))
        return;
    int sides = 0;
    for (int side = 0; side < 2; ++side)
        sides += streamer.mRxStreams[side].used || streamer.mTxStreams[side].used;
    streamer.streamSize = std::max(sides, 1);
}

// A chip's running threads keep the packet layout they started with, and
// so does the FPGA. LimeSuite recounts the layout at a set-up on a side in
// use without stopping them, and a thread it starts afterwards (the
// receive thread, while the chip only transmitted) would parse the chip's
// packets in the new layout: two sides' samples read as one side's at
// twice the rate. The running layout stays.
void keepRunningLayout(lime::Streamer& streamer, int runningLayout)
{
    if (threadsRun(streamer))
        streamer.streamSize = runningLayout;
}

// After LimeSuite stopped the chip for a set-up, the running streams are
// left without data. Starting one of them again restarts the chip's
// streaming for all of them.
lime::StreamChannel* stoppedButActive(const lime::Streamer& streamer)
{
    if (threadsRun(streamer))
        return nullptr;
    for (auto* streams : {&streamer.mRxStreams, &streamer.mTxStreams})
        for (const lime::StreamChannel& stream : *streams)
            if (stream.used && stream.mActive)
                return const_cast<lime::StreamChannel*>(&stream);
    return nullptr;
}

// The first start of a chip's streaming lays every FIFO of the chip out in
// the packets of its streams (LimeSuite's ResizeChannelBuffers), and that
// reallocates each FIFO packet by packet: with the library's default of 4 Mi
// samples per FIFO, some 90 ms per chip inside the start, so that a receive
// start timed 100 ms ahead, or a burst, found its time gone before the chip
// streamed. Laid out here, at set-up, the start finds them as it wants them.
void layOutForFirstStart(const lime::Streamer& streamer)
{
    const int samples = static_cast<int>(packetSamples(streamer));
    for (auto* streams : {&streamer.mRxStreams, &streamer.mTxStreams})
        for (const lime::StreamChannel& stream : *streams)
            if (stream.used && stream.fifo)
                stream.fifo->Resize(samples);
}

// LimeSuite's Close stops the stream and deletes its FIFO at once, while a
// stream thread of the chip that keeps running for the other streams may
// still be inside that FIFO: the receive thread checks the stream's flag per
// packet, the transmit thread may wait up to 100 ms in the FIFO. Wait until
// the running threads have moved on.
void waitForThreadsToLeave(const lime::Streamer& streamer, bool isTx)
{
    using namespace std::chrono;
    if (isTx && streamer.txThread.joinable())
    {
        std::this_thread::sleep_for(milliseconds(150));
        return;
    }
    if (isTx || !streamer.rxThread.joinable())
        return;
    // Two packets handled after the stop: the thread has passed this stream.
    const auto deadline = steady_clock::now() + milliseconds(500);
    uint64_t seen = streamer.rxLastTimestamp.load();
    for (int changes = 0; changes < 2 && steady_clock::now() < deadline;)
    {
        std::this_thread::sleep_for(microseconds(200));
        const uint64_t now = streamer.rxLastTimestamp.load();
        if (now != seen)
        {
            seen = now;
            ++changes;
        }
    }
}

// LimeSuite's Stop drops what its transmit FIFO holds and stops the board's
// clock, so what the board itself buffered never plays either: a stream
// closed right after its last burst would lose most of it. When every burst
// was ended, the close first lets the host FIFO drain and the timed bursts
// reach their time, then gives the board time to play its own buffer; all
// within a bound, for bursts timed far ahead.
constexpr auto playOutLimit = std::chrono::seconds(1);
constexpr size_t boardBufferPackets = 16;

void playOutEndedBursts(StreamSlot& slot, DeviceClock& clock, size_t packetSamples)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + playOutLimit;
    if (!slot.transmit.endedBurstsPending(clock.now()))
        return;
    while (steady_clock::now() < deadline && slot.transmit.endedBurstsPending(clock.now()))
        std::this_thread::sleep_for(milliseconds(1));
    const double rate = clock.rate();
    if (rate > 0)
    {
        const auto boardBuffer = duration_cast<steady_clock::duration>(
            duration<double>(double(boardBufferPackets * packetSamples) / rate));
        std::this_thread::sleep_for(std::min(boardBuffer, deadline - steady_clock::now()));
    }
}

// A set-up that stops the chip empties every transmit FIFO of it when the
// streaming starts again: ended bursts play out first, and whatever has
// still not played is reported as lost, never acknowledged.
void playOutBeforeStop(StreamSlot* chipSlots, size_t slotCount, DeviceClock& clock, size_t packetSamples)
{
    for (size_t i = 0; i < slotCount; ++i)
    {
        StreamSlot& slot = chipSlots[i];
        if (!slot.isTx || slot.id.load() == 0 || !slot.channel->IsActive())
            continue;
        playOutEndedBursts(slot, clock, packetSamples);
        slot.transmit.cut(clock.now());
    }
}

} // namespace

void Connection::Impl::noteStreaming(size_t chip)
{
    const lime::Streamer& streamer = *streamers[chip];
    const size_t samples = lime_compat::packetSamples(streamer);
    packetSamples[chip] = samples;
    receiving[chip] = streamer.rxThread.joinable();
    receiveInFlight[chip] = receivePacketsInFlight(streamer) * samples;
    const bool onlySideB = streamer.streamSize == 1 && (streamer.mTxStreams[1].used || streamer.mRxStreams[1].used);
    reportedSide[chip] = onlySideB ? 1 : 0;
}

int Connection::SetupStream(size_t& streamID, const StreamConfig& config)
{
    const size_t chip = config.channelID / 2;
    if (chip >= impl->chips.size() || !knownFormat(config.format) || !knownFormat(config.linkFormat)
        || !(config.performanceLatency >= 0.0f && config.performanceLatency <= 1.0f))
        return -1;

    std::lock_guard<std::recursive_mutex> lock(*impl->control);
    const size_t index = chip * Impl::slotsPerChip + (config.isTx ? 2 : 0) + config.channelID % 2;
    StreamSlot& slot = impl->slots[index];
    if (slot.id.load() != 0)
        return -1; // LimeSuite runs one stream per side and direction

    lime::StreamConfig limeConfig;
    limeConfig.isTx = config.isTx;
    limeConfig.channelID = config.channelID;
    limeConfig.align = false;
    limeConfig.performanceLatency = config.performanceLatency;
    limeConfig.bufferLength = config.bufferLength;
    limeConfig.format = limeFormat(config.format);
    limeConfig.linkFormat = limeFormat(config.linkFormat);
    lime::Streamer& streamer = *impl->streamers[chip];
    StreamSlot* const chipSlots = &impl->slots[chip * Impl::slotsPerChip];
    if (setupStopsTheChip(streamer, config.channelID % 2))
        playOutBeforeStop(chipSlots, Impl::slotsPerChip, impl->clock, impl->packetSamples[chip].load());
    const int runningLayout = streamer.streamSize;
    lime::StreamChannel* channel
        = impl->clock.around(chip, [&] { return impl->device->SetupStream(limeConfig); });
    keepRunningLayout(streamer, runningLayout);
    if (threadsRun(streamer))
    {
        // Set up while the chip streams, the stream's FIFO keeps packets of
        // a whole packet's samples, while the running threads exchange
        // packets shared by both sides: LimeSuite would swap buffers of two
        // sizes and overrun the smaller. Give it the running layout.
        if (channel)
            channel->fifo->Resize(static_cast<int>(packetSamples(streamer)));
    }
    else if (lime::StreamChannel* active = stoppedButActive(streamer))
    {
        // Also when LimeSuite refused the set-up after stopping the chip.
        layOutForSidesInUse(streamer);
        impl->clock.around(chip, [&] { return active->Start(); });
        for (size_t i = 0; i < Impl::slotsPerChip; ++i)
        {
            StreamSlot& running = chipSlots[i];
            running.starts.fetch_add(1);
            if (!running.isTx && running.id.load() != 0 && running.channel->IsActive())
                running.cutByRestart.store(true);
        }
    }
    else if (channel)
    {
        layOutForFirstStart(streamer);
    }
    impl->noteStreaming(chip);
    if (!channel)
        return -1;

    slot.channel = channel;
    slot.chip = chip;
    slot.isTx = config.isTx;
    slot.sampleBytes = sampleBytes(config.format);
    slot.nextKnown = false;
    slot.starts.fetch_add(1);
    slot.transmit.reset(channel);
    slot.room.store(0);
    const size_t use = impl->nextUse++;
    streamID = (use << StreamSlot::indexBits) | index;
    slot.id.store(streamID);
    return 0;
}

int Connection::CloseStream(size_t streamID)
{
    std::lock_guard<std::recursive_mutex> lock(*impl->control);
    StreamSlot* slot = nullptr;
    {
        SlotUse use = impl->use(streamID);
        if (!use)
            return -1;
        slot = &*use;
    }
    // New calls now fail; the ones under way finish within their timeouts.
    slot->id.store(0);
    while (slot->users.load() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));

    lime::StreamChannel* channel = slot->channel;
    if (channel->IsActive())
    {
        if (slot->isTx)
            playOutEndedBursts(*slot, impl->clock, impl->packetSamples[slot->chip].load());
        impl->clock.around(slot->chip, [&] { return channel->Stop(); });
        waitForThreadsToLeave(*impl->streamers[slot->chip], slot->isTx);
    }
    impl->clock.around(slot->chip, [&] { return impl->device->DestroyStream(channel); });
    slot->channel = nullptr;
    lime::Streamer& streamer = *impl->streamers[slot->chip];
    layOutForSidesInUse(streamer);
    impl->noteStreaming(slot->chip);
    return 0;
}

lime::StreamChannel* Connection::GetLimeStream(size_t streamID)
{
    SlotUse use = impl->use(streamID);
    return use ? use->channel : nullptr;
}

size_t Connection::GetStreamSize(size_t streamID)
{
    SlotUse use = impl->use(streamID);
    return use ? impl->packetSamples[use->chip].load() : 0;
}

int Connection::ControlStream(size_t streamID, bool enable)
{
    std::lock_guard<std::recursive_mutex> lock(*impl->control);
    SlotUse use = impl->use(streamID);
    if (!use)
        return -1;
    lime::StreamChannel* channel = use->channel;
    // Starting clears the stream's FIFO: a second start would throw samples away.
    if (channel->IsActive() == enable)
        return 0;
    if (enable)
    {
        use->starts.fetch_add(1);
        use->transmit.reset(channel);
        use->room.store(0);
    }
    else if (use->isTx)
    {
        playOutEndedBursts(*use, impl->clock, impl->packetSamples[use->chip].load());
    }
    lime::Streamer& streamer = *impl->streamers[use->chip];
    if (enable)
        layOutForSidesInUse(streamer);
    const int status = impl->clock.around(use->chip, [&] { return enable ? channel->Start() : channel->Stop(); });
    impl->noteStreaming(use->chip);
    return status == 0 ? 0 : -1;
}

} // namespace lime_compat
