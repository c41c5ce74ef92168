#pragma once
// One chip's end of the sample link: the FPGA's receive FIFO feeding the
// host's queued read transfers, its transmit FIFO taking the host's write
// transfers, the sample counter both run on, and the faults armed on it.

#include "virtual_board/link_clock.hpp"
#include "virtual_board/loopback_buffer.hpp"
#include "virtual_board/receive_chain.hpp"
#include "virtual_board/receive_signal.hpp"
#include "virtual_board/sample_link.hpp"
#include "virtual_board/transmit_queue.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace virtual_board {

// What the chip's and FPGA's registers say about the stream, read together.
struct ChipState
{
    packet::SampleWidth width = packet::SampleWidth::bits12;
    unsigned channelCount = 1;
    unsigned sides[2] = {0, 1}; // chip side carried by each channel of a packet
    ReceiveChain chains[2];     // side A, side B
    // What the transmit mixer adds on each side; with the receive mixer's
    // it moves what a loopback through the mixers carries.
    double transmitShiftHz[2] = {0, 0};
    double linkRateHz = 0;      // samples per second the receive interface delivers
};

class Endpoint
{
public:
    using Clock = LinkClock::Clock;
    using Refresh = std::function<void()>;

    // Receive packets the FPGA holds for a host that is not reading.
    static constexpr uint64_t receiveFifoPackets = 64;

    void attach(int index, int handleStride, const std::atomic<bool>& stalled,
                const std::atomic<bool>& unplugged);

    bool needsState(Clock::time_point now) const;
    // The chip's registers were written at `when`: a state read after it
    // holds from the sample the counter was at then.
    void noteChipWrite(Clock::time_point when);
    // `readAt`: when the registers behind `state` began to be read.
    void applyState(const ChipState& state, Clock::time_point readAt);
    void setScenario(const Scenario& scenario, unsigned revision, Clock::time_point now);

    int beginRead(char* buffer, uint32_t length);
    // `refresh` runs with no lock held, before each attempt.
    bool waitRead(int handle, Clock::time_point deadline, const Refresh& refresh);
    int finishRead(int handle);
    void abortReads();

    int beginWrite(const uint8_t* buffer, uint32_t length, Clock::time_point now);
    bool waitWrite(int handle, Clock::time_point deadline, const Refresh& refresh);
    int finishWrite(int handle);
    void abortWrites();
    // Held: the FPGA takes in no transfer; what it holds plays on, and what
    // came meanwhile comes in, in order, once released.
    void holdTransmit(bool held, Clock::time_point now);
    // Each receive transfer completes `latency` after its last packet's time.
    void delayReceive(Clock::duration latency);

    void setRunning(bool running, Clock::time_point now);
    void resetTimestamp(Clock::time_point now);
    void resetBuffersIfIdle(Clock::time_point now);

    void armFaults(unsigned dropPackets, unsigned failReads, unsigned failWrites);
    void disarmFaults();
    void wake();

    LinkCounters counters(Clock::time_point now);
    void resetCounters();
    uint64_t sampleCounter(Clock::time_point now);

private:
    struct ReadTransfer
    {
        int handle;
        char* buffer;
        uint32_t packets;
        bool done = false;
        int bytes = 0;
    };
    struct WriteTransfer
    {
        int handle;
        int bytes;
        const uint8_t* waiting = nullptr; // the host's buffer, not yet taken in (held)
    };
    // How the chip lays out its packets at the moment a transfer comes in.
    struct PacketLayout
    {
        unsigned channelCount;
        unsigned sides[2];
        packet::SampleWidth width;
        size_t capacity;
        bool decode;
    };
    using Lock = std::unique_lock<std::mutex>;

    int newHandle();
    bool blocked() const;
    size_t samplesPerPacket() const;
    // Serves queued reads in order; true once `target` is done. When it
    // must wait for the counter, `wakeAt` says until when.
    bool serveReads(const ReadTransfer* target, Clock::time_point now, Clock::time_point& wakeAt);
    bool serve(ReadTransfer& transfer, Clock::time_point now);
    void dropOverflow(uint64_t now);
    void generatePacket(uint8_t* packet);
    // What the loop through the mixers moves `side`'s samples by, in cycles
    // per sample; 0 when they come back as they were played.
    double loopShiftCycles(unsigned side) const;
    // One side's antenna signal for `count` samples from receiveNext, each
    // sample by the receive chain in force at its time.
    void generateSide(unsigned side, size_t count, packet::Iq* out);
    // Every waiting chain change in force from now on, as after a counter
    // restart, when the samples they were timed by are gone.
    void settleChainChanges();
    void advanceTransmit(uint64_t now);
    PacketLayout packetLayout() const;
    static std::vector<TransmitPacket> unpackTransfer(const uint8_t* buffer, uint32_t length, int handle,
                                                      uint64_t arrival, const PacketLayout& layout);
    std::deque<ReadTransfer>::iterator findRead(int handle);
    std::deque<WriteTransfer>::iterator findWrite(int handle);

    int index = 0;
    int stride = 1;
    int serial = 0;
    const std::atomic<bool>* stalled = nullptr;
    const std::atomic<bool>* unplugged = nullptr;

    mutable std::mutex mutex;
    std::condition_variable changed;

    Scenario scenario;
    unsigned scenarioRevision = 0;
    ChipState state;
    bool stateStale = true;
    Clock::time_point stateTime{};
    // The last register write not yet read into `state`: a change of the
    // receive chains that the next read finds holds from then.
    bool chipWritten = false;
    Clock::time_point chipWriteTime{};
    // The receive chains change at the sample of the register write that
    // changed them, not at the next packet made: a change the packets made
    // so far do not reach waits here, in order, until a packet does.
    struct ChainChange
    {
        uint64_t fromSample;
        ReceiveChain chains[2];
    };
    std::deque<ChainChange> chainChanges;
    ReceiveChain signalChains[2]; // what `signals` are configured with

    LinkClock clock;
    bool receiving = false; // a host reader is attached since the stream started
    uint64_t receiveNext = 0;
    std::deque<ReadTransfer> reads;
    std::deque<WriteTransfer> writes;
    TransmitQueue transmit;
    LoopbackBuffer loopback;
    // When each late packet not yet flagged was refused.
    std::deque<uint64_t> transmitDropFlags;
    bool transmitHeld = false;
    Clock::duration receiveLatency{0};
    ReceiveSignal signals[2];
    std::vector<packet::Iq> scratch[2];

    unsigned dropPacketsArmed = 0;
    unsigned failReadsArmed = 0;
    unsigned failWritesArmed = 0;
    LinkCounters count;
};

} // namespace virtual_board
