#pragma once
// The lime::IConnection LimeSuite gets for one opened virtual board: control
// calls go to the board's chips and FPGA, data-port calls to its sample link.

#include <IConnection.h>

namespace virtual_board {

class Board;

class VirtualConnection : public lime::IConnection
{
public:
    explicit VirtualConnection(Board& board) : board(board) {}

    // An unplugged board is a connection that is no longer open, which is
    // what LimeSuite's own connections check before every transfer.
    bool IsOpen() override;
    lime::DeviceInfo GetDeviceInfo() override;

    int WriteLMS7002MSPI(const uint32_t* writeData, size_t size, unsigned periphID = 0) override;
    int ReadLMS7002MSPI(const uint32_t* writeData, uint32_t* readData, size_t size,
                        unsigned periphID = 0) override;
    int DeviceReset(int ind = 0) override;
    // Reads of the reference PLL answer its lock detect.
    int TransactSPI(const int addr, const uint32_t* writeData, uint32_t* readData,
                    const size_t size) override;
    int WriteRegisters(const uint32_t* addrs, const uint32_t* data, const size_t size) override;
    int ReadRegisters(const uint32_t* addrs, uint32_t* data, const size_t size) override;

    int ResetStreamBuffers() override;
    int GetBuffersCount() const override;
    int CheckStreamSize(int size) const override;
    int BeginDataReading(char* buffer, uint32_t length, int ep) override;
    bool WaitForReading(int contextHandle, unsigned int timeout_ms) override;
    int FinishDataReading(char* buffer, uint32_t length, int contextHandle) override;
    void AbortReading(int ep) override;
    int BeginDataSending(const char* buffer, uint32_t length, int ep) override;
    bool WaitForSending(int contextHandle, uint32_t timeout_ms) override;
    int FinishDataSending(const char* buffer, uint32_t length, int contextHandle) override;
    void AbortSending(int ep) override;
    int ReceiveData(char* buffer, int length, int epIndex, int timeout = 100) override;
    int SendData(const char* buffer, int length, int epIndex, int timeout = 100) override;

private:
    Board& board;
};

} // namespace virtual_board
