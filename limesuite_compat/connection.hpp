#pragma once
// The board connection the module talks to. LimeSuite 22.09 spreads what the
// module needs over lime::LMS7_Device, lime::FPGA and lime::StreamChannel;
// this class gathers it into the one connection object the device and its
// streamers share, with the stream and timestamp calls of LimeSuite's older
// connection interface.

#include <ConnectionHandle.h>
#include <LMS7002M.h>

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lime {
class LMS7_Device;
class IConnection;
class StreamChannel;
} // namespace lime

namespace lime_compat {

// lime::DeviceInfo, plus the board's list of LMS7002M chips, whose length is
// the number of chips (22.09's record lacks it).
struct DeviceInfo
{
    std::string deviceName;
    std::string expansionName;
    std::string firmwareVersion;
    std::string gatewareVersion;
    std::string gatewareRevision;
    std::string gatewareTargetBoard;
    std::string hardwareVersion;
    std::string protocolVersion;
    uint64_t boardSerialNumber = 0;
    std::vector<uint32_t> addrsLMS7002M;
};

struct StreamConfig
{
    // A fixed underlying type, so any value a caller passes can be checked.
    enum StreamDataFormat : int { FMT_INT16 = 0, FMT_INT12 = 1, FMT_FLOAT32 = 2 };

    bool isTx = false;
    // The library serves channel c from chip c / 2, side c % 2.
    uint8_t channelID = 0;
    float performanceLatency = 0.5f;
    size_t bufferLength = 0; // samples; 0 lets the library choose
    StreamDataFormat format = FMT_FLOAT32;
    StreamDataFormat linkFormat = FMT_INT12;
};

struct StreamMetadata
{
    uint64_t timestamp = 0;
    bool hasTimestamp = false;
    bool endOfBurst = false;
    bool lateTimestamp = false;
    bool packetDropped = false;
    // The timestamp only lines up the start of an untimed burst with the
    // same burst on the board's other chip: only the burst's first packet
    // is timed, and a burst whose first write comes too late for it plays
    // untimed instead, with nothing reported late.
    bool alignsOnly = false;

    // What the part of a write that begins `offset` samples into it goes
    // with: a timed write's time moves on with its samples, and only the
    // part that reaches the write's end may end the burst.
    StreamMetadata part(size_t offset, bool reachesEnd) const
    {
        StreamMetadata result = *this;
        result.timestamp += hasTimestamp ? offset : 0;
        result.endOfBurst = endOfBurst && reachesEnd;
        return result;
    }
};

// What a transmit packet needs, from the write that completes it, to be on
// the board before its time: LimeSuite's batching and the transfer.
constexpr double transmitReachSeconds = 0.03;

class Connection
{
public:
    // Opens the board the handle names; null when nothing answers.
    // controlLock is held around every call of this layer that touches the
    // board's registers (stream set-up, start, stop and close, interface
    // rates): such calls come from streaming threads too, and a chip's
    // active side is shared state, so the device passes the lock its own
    // handlers hold and one lock guards the chips. Null: the layer makes its own.
    static std::shared_ptr<Connection> open(const lime::ConnectionHandle& handle,
        std::shared_ptr<std::recursive_mutex> controlLock = nullptr);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    DeviceInfo GetDeviceInfo();

    // The chip controllers belong to LimeSuite's device object: one per chip,
    // so that no two register caches of one chip disagree. Valid while this
    // connection lives.
    size_t GetChipCount() const;
    lime::LMS7002M* GetChip(size_t index) const;

    // Streams. A stream id is valid from SetupStream until CloseStream.
    // Every call returns 0 on success, negative on failure, unless noted.
    int SetupStream(size_t& streamID, const StreamConfig& config);
    int CloseStream(size_t streamID);
    size_t GetStreamSize(size_t streamID);
    int ControlStream(size_t streamID, bool enable);
    // Returns the samples read (0 on timeout), negative on failure; the
    // metadata is what the read found (the library offers no timed read).
    int ReadStream(size_t streamID, void* buffer, size_t length, long timeout_ms,
        StreamMetadata& metadata);
    // Returns the samples taken, negative on failure.
    int WriteStream(size_t streamID, const void* buffer, size_t length, long timeout_ms,
        const StreamMetadata& metadata);
    int ReadStreamStatus(size_t streamID, long timeout_ms, StreamMetadata& metadata);
    // The samples a transmit stream's writes keep on the host at the rate
    // in use before they wait for room (0 for a bad id). A chip's side B
    // writes all but the last sample of its next packet and waits, inside
    // the write, until LimeSuite's thread has taken the side-A packet it
    // pairs with (up to the thread's 100 ms wait on an idle side B); a
    // caller feeding several chips queues this much for each chip's writes,
    // so that one chip's wait does not starve another's thread.
    size_t TransmitQueueSamples(size_t streamID);

    // One device time: what the getter returns, the timestamps of received
    // samples and those of timed transmissions all count on the same clock.
    uint64_t GetHardwareTimestamp();
    void SetHardwareTimestamp(uint64_t now);
    double GetHardwareTimestampRate();
    int UpdateExternalDataRate(size_t channel, double txRate, double rxRate);

    // Whether the board's reference PLL (the ADF4002 behind the REF input)
    // is locked to an external reference: its lock detect, read over the
    // PLL's SPI port. A board that cannot read it back (every LimeSuite
    // board: they only write that PLL) is not known to be locked, so false;
    // after one refusal the board is not asked again, so LimeSuite's
    // complaint is logged once.
    bool ExternalReferenceLocked();

    // LimeSuite's own connection to the board, for board-level calls.
    lime::IConnection* GetLimeConnection() const;
    // LimeSuite's own stream behind a stream id (null for a bad id), to
    // measure the layer against; reading it directly bypasses what the layer
    // adds to the stream's metadata.
    lime::StreamChannel* GetLimeStream(size_t streamID);

private:
    struct Impl;
    explicit Connection(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl;
    std::atomic<bool> referenceLockUnreadable{false};
};

} // namespace lime_compat
