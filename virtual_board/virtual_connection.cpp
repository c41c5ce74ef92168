/*
 * Forwards LimeSuite's connection calls to one board, which is held by reference and so must
 * outlive the connection. Chip, reset and register calls go to the board itself, while the
 * streaming calls go to the sample link it owns a path to. Results come back unchanged, so error
 * codes and timeouts are decided there; only the chip reset and the reference PLL access add logic
 * of their own.
 */
#include "virtual_board/virtual_connection.hpp"

#include "virtual_board/board.hpp"
#include "virtual_board/sample_link.hpp"

namespace virtual_board {

// Asked of the link on every call rather than remembered, so a change in the plugged state shows
// at once. The other methods here don't test it themselves.
bool VirtualConnection::IsOpen() { return !board.sampleLink().unplugged(); }

lime::DeviceInfo VirtualConnection::GetDeviceInfo() { return board.deviceInfo(); }

// The board takes the chip index first, whereas LimeSuite passes it last.
int VirtualConnection::WriteLMS7002MSPI(const uint32_t* writeData, size_t size, unsigned periphID)
{
    return board.writeSpi(periphID, writeData, size);
}

int VirtualConnection::ReadLMS7002MSPI(const uint32_t* writeData, uint32_t* readData, size_t size,
                                       unsigned periphID)
{
    return board.readSpi(periphID, writeData, readData, size);
}

int VirtualConnection::DeviceReset(int ind)
{
    // Negative indices are turned away before the cast, since -1 as a size_t would become a huge
    // chip index.
    return ind < 0 ? -1 : board.resetChip(size_t(ind));
}

int VirtualConnection::TransactSPI(const int addr, const uint32_t* writeData, uint32_t* readData,
                                   const size_t size)
{
    // The ADF4002's address in LimeSuite's board protocol. The real chip
    // puts its lock detect on MUXOUT, which LimeSuite's boards do not read
    // back; this board answers with it.
    constexpr int referencePllSpiAddress = 0x30;
    // A write without a read buffer takes the base class path even at the PLL's address, so the
    // loop below can rely on readData being there.
    if (addr != referencePllSpiAddress || readData == nullptr)
        return lime::IConnection::TransactSPI(addr, writeData, readData, size);
    // Looked up on each read, so the answer follows the scenario's current reference frequency;
    // zero or a negative value reads as unlocked.
    const uint32_t lockDetect = board.scenario().externalReferenceHz > 0 ? 1 : 0;
    // Every requested word gets the same answer whatever writeData asks for, and a size of 0
    // succeeds without touching the buffer.
    for (size_t i = 0; i < size; ++i)
        readData[i] = lockDetect;
    return 0;
}

int VirtualConnection::WriteRegisters(const uint32_t* addrs, const uint32_t* data, const size_t size)
{
    return board.writeFpga(addrs, data, size);
}

int VirtualConnection::ReadRegisters(const uint32_t* addrs, uint32_t* data, const size_t size)
{
    return board.readFpga(addrs, data, size);
}

// --- data port: the sample link's ---

int VirtualConnection::ResetStreamBuffers() { return board.sampleLink().ResetStreamBuffers(); }
int VirtualConnection::GetBuffersCount() const { return board.sampleLink().GetBuffersCount(); }
int VirtualConnection::CheckStreamSize(int size) const { return board.sampleLink().CheckStreamSize(size); }

// Starts an asynchronous transfer; the handle it returns is what WaitForReading and
// FinishDataReading take, and the buffer has to stay valid until the transfer is finished or
// aborted.
int VirtualConnection::BeginDataReading(char* buffer, uint32_t length, int ep)
{
    return board.sampleLink().BeginDataReading(buffer, length, ep);
}

bool VirtualConnection::WaitForReading(int contextHandle, unsigned int timeout_ms)
{
    return board.sampleLink().WaitForReading(contextHandle, timeout_ms);
}

int VirtualConnection::FinishDataReading(char* buffer, uint32_t length, int contextHandle)
{
    return board.sampleLink().FinishDataReading(buffer, length, contextHandle);
}

void VirtualConnection::AbortReading(int ep) { board.sampleLink().AbortReading(ep); }

// The sending side follows the same order: begin, wait on the handle, then finish with it.
int VirtualConnection::BeginDataSending(const char* buffer, uint32_t length, int ep)
{
    return board.sampleLink().BeginDataSending(buffer, length, ep);
}

bool VirtualConnection::WaitForSending(int contextHandle, uint32_t timeout_ms)
{
    return board.sampleLink().WaitForSending(contextHandle, timeout_ms);
}

int VirtualConnection::FinishDataSending(const char* buffer, uint32_t length, int contextHandle)
{
    return board.sampleLink().FinishDataSending(buffer, length, contextHandle);
}

void VirtualConnection::AbortSending(int ep) { board.sampleLink().AbortSending(ep); }

// Unlike the begin, wait and finish calls, this does a whole read in one call with its own
// timeout, and no handle is handed out.
int VirtualConnection::ReceiveData(char* buffer, int length, int epIndex, int timeout)
{
    return board.sampleLink().ReceiveData(buffer, length, epIndex, timeout);
}

int VirtualConnection::SendData(const char* buffer, int length, int epIndex, int timeout)
{
    return board.sampleLink().SendData(buffer, length, epIndex, timeout);
}

} // namespace virtual_board
