#pragma once
// The state behind lime_compat::Connection, shared by its source files.

#include "limesuite_compat/connection.hpp"
#include "limesuite_compat/device_clock.hpp"
#include "limesuite_compat/stream_slot.hpp"

#include <lms7_device.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace lime_compat {

struct Connection::Impl
{
    // Streams LimeSuite can run on one chip: two sides, two directions.
    static constexpr size_t slotsPerChip = 4;

    Impl(std::unique_ptr<lime::LMS7_Device> device, std::shared_ptr<std::recursive_mutex> control);

    size_t slotCount() const { return chips.size() * slotsPerChip; }
    SlotUse use(size_t streamID) { return SlotUse(slots.get(), slotCount(), streamID); }

    std::unique_ptr<lime::LMS7_Device> device;
    std::vector<lime::LMS7002M*> chips;
    std::vector<lime::Streamer*> streamers; // one per chip
    DeviceClock clock;

    // Serialises the calls that set up, start, stop and close streams and
    // those that configure the board with the device's own handlers; the
    // data path never takes it.
    std::shared_ptr<std::recursive_mutex> control;
    std::unique_ptr<StreamSlot[]> slots;
    size_t nextUse = 1;
    // Per chip, noted under the control mutex after every call that may
    // start or stop its threads or lay its packets out anew; read by the
    // data path.
    // Samples per channel of one packet, for GetStreamSize.
    std::unique_ptr<std::atomic<size_t>[]> packetSamples;
    // Its receive thread runs, so the board's late flags for transmitted
    // packets arrive.
    std::unique_ptr<std::atomic<bool>[]> receiving;
    // Receive samples the board may have made and the host not yet seen:
    // LimeSuite keeps this many transfers queued, of a batch of packets each.
    std::unique_ptr<std::atomic<uint64_t>[]> receiveInFlight;
    // The side whose packets' counters its transmit thread reports in the
    // transmit status: every packet it sends takes its counter from side
    // A's, or from the one side the chip's packets carry.
    std::unique_ptr<std::atomic<size_t>[]> reportedSide;
    // Notes them anew for the chip.
    void noteStreaming(size_t chip);
};

} // namespace lime_compat
