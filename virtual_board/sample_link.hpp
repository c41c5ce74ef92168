#pragma once
// The board's data plane: sample packets in the FPGA's format in both
// directions, as LimeSuite's streamer exchanges them with a board. The
// connection forwards LimeSuite's data-port calls here; the control plane
// tells it about stream start and stop and timestamp resets.
//
// Locking: the link never calls into the Board while holding its own
// locks, so the control plane may call onStreamControl / onTimestampReset
// with its own lock held.

#include "virtual_board/virtual_board.hpp"

#include <cstddef>
#include <chrono>
#include <cstdint>
#include <memory>

namespace virtual_board {

class Board;

// What the link did on one chip since the board came up (or since
// resetCounters), as the hardware would count it.
struct LinkCounters
{
    uint64_t receivePackets = 0;      // handed to the host
    uint64_t receivePacketsLost = 0;  // never handed over: each shows as a counter jump
    uint64_t receiveOverflows = 0;    // of those, lost because the host did not read in time
    uint64_t transmitPackets = 0;     // played
    uint64_t transmitPacketsLate = 0; // timed packets that reached the FIFO head too late
    uint64_t transmitPacketsAfterGap = 0; // untimed, played after the FIFO ran dry: an underrun inside a burst
    uint64_t failedReads = 0;         // injected
    uint64_t failedWrites = 0;        // injected
};

class SampleLink
{
public:
    explicit SampleLink(Board& board);
    ~SampleLink();
    SampleLink(const SampleLink&) = delete;
    SampleLink& operator=(const SampleLink&) = delete;

    // lime::IConnection's data port, per endpoint (= chip index).
    int ResetStreamBuffers();
    int GetBuffersCount() const;
    int CheckStreamSize(int size) const;
    int BeginDataReading(char* buffer, uint32_t length, int ep);
    bool WaitForReading(int contextHandle, unsigned int timeout_ms);
    int FinishDataReading(char* buffer, uint32_t length, int contextHandle);
    void AbortReading(int ep);
    int BeginDataSending(const char* buffer, uint32_t length, int ep);
    bool WaitForSending(int contextHandle, uint32_t timeout_ms);
    int FinishDataSending(const char* buffer, uint32_t length, int contextHandle);
    void AbortSending(int ep);
    // The blocking forms (one transfer: begin, wait, finish).
    int ReceiveData(char* buffer, int length, int ep, int timeout_ms);
    int SendData(const char* buffer, int length, int ep, int timeout_ms);

    // From the control plane (FPGA register writes).
    void onStreamControl(size_t chip, bool running);
    void onTimestampReset(size_t chip);
    // From the control plane: the chip's registers were just written.
    void onChipWrite(size_t chip);

    // --- scenario (Board::setScenario / scenario forward here) ---
    void setScenario(const Scenario& scenario);
    Scenario scenario() const;

    // --- faults a test arms; each counted one applies to the next transfers of that chip ---
    void dropReceivePackets(size_t chip, unsigned packets); // lost on the link: counter jumps
    void failReads(size_t chip, unsigned transfers);        // complete with no data, their packets lost
    void failWrites(size_t chip, unsigned transfers);       // never reach the FPGA
    // Stalled: no transfer completes, while hardware time runs on.
    void setStalled(bool stalled);
    // Held: the chip's FPGA takes in no transmit transfer, as when its FIFO
    // stays full, while time runs on and what it holds plays; what the host
    // sent meanwhile comes in once released.
    void holdTransmit(size_t chip, bool held);
    // Delayed: the chip's receive transfers complete `latency` after the
    // time of their last packet, as on a slow link or host.
    void delayReceive(size_t chip, std::chrono::microseconds latency);
    // Unplugged: every transfer fails at once and the link stays dead until plugged back.
    void setUnplugged(bool unplugged);
    bool unplugged() const;
    // Clears every fault above.
    void clearFaults();

    // --- what happened ---
    LinkCounters counters(size_t chip) const;
    void resetCounters();
    // The chip's sample counter now.
    uint64_t sampleCounter(size_t chip) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace virtual_board
