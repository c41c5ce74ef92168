#pragma once
// The board's data plane: sample packets in the FPGA's format in both
// directions, as LimeSuite's streamer exchanges them with a board. The
// connection forwards LimeSuite's data-port calls here; the control plane
// tells it about stream start and stop and timestamp resets.

#include "virtual_board/virtual_board.hpp"

#include <cstddef>
#include <cstdint>

namespace virtual_board {

class Board;

class SampleLink
{
public:
    explicit SampleLink(Board& board);
    ~SampleLink();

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

    // From the control plane (FPGA register writes).
    void onStreamControl(size_t chip, bool running);
    void onTimestampReset(size_t chip);
};

} // namespace virtual_board
