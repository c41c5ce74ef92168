#pragma once
// One simulated board: its LMS7002M chips, its FPGA, its sample link and the
// faults a test has armed on it. Boards live for the whole process, like
// hardware on a bus: their state outlives any one connection.

#include "virtual_board/faults.hpp"
#include "virtual_board/fpga_model.hpp"
#include "virtual_board/virtual_board.hpp"

#include <IConnection.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace virtual_board {

class SampleLink; // virtual_board/sample_link.hpp
class Lms7002mChip;

// What makes one board what it is.
struct BoardDescription
{
    std::string deviceName; // as lime::GetDeviceName names the board kind
    uint64_t serialNumber;
    std::vector<double> chipTemperaturesC; // one per LMS7002M
    FpgaIdentity fpga;
    std::string firmwareVersion;
    std::string protocolVersion;
};

class Board
{
public:
    explicit Board(const BoardDescription& description);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // --- identity ---
    // The serial number as connection handles carry it: 16 hex digits.
    const std::string& serial() const;
    uint64_t serialNumber() const;
    size_t chipCount() const;
    lime::DeviceInfo deviceInfo() const;

    // --- raw state, as the hardware holds it (for the sample link and tests) ---
    // bank 0 is chip channel A (and SXR for 0x011C-0x0124), bank 1 channel B
    // (SXT); addresses below 0x0100 (and the DC, RSSI and temperature blocks
    // from 0x05C0 up) ignore the bank.
    uint16_t chipRegister(size_t chip, uint16_t address, int bank = 0) const;
    // The FPGA registers of the sample interface serving one chip.
    uint16_t fpgaRegister(size_t chip, uint16_t address) const;
    // Whether the chip's MCU holds a program it runs.
    bool mcuProgrammed(size_t chip) const;

    SampleLink& sampleLink();

    // Scenario of the receive antenna and the link; see virtual_board.hpp.
    void setScenario(const Scenario& scenario);
    Scenario scenario() const;

    // --- for tests ---
    Faults& faults() { return armedFaults; }
    // The chip reports mask revision `mask` until the next power-on or reset.
    void setChipMaskRevision(size_t chip, uint16_t mask);
    // Every chip hardware-reset, the FPGA at power-on, faults cleared (the
    // sample link's too), counters at zero, the default scenario, no SPI
    // observer.
    void powerOn();
    // SPI transactions (one WriteLMS7002MSPI or ReadLMS7002MSPI call each)
    // and the words they carried, since power-on or resetCounters().
    uint64_t spiTransactions() const { return spiCalls; }
    uint64_t spiWords() const { return spiWordCount; }
    uint64_t fpgaAccesses() const { return fpgaCalls; }
    void resetCounters();
    // Sees every SPI word the board answers, in order; it runs under the
    // board's lock and must not call back into the board.
    using SpiObserver = std::function<void(size_t chip, bool write, uint16_t address, uint16_t value)>;
    void setSpiObserver(SpiObserver observer);

    // --- what a connection does (0 success, -1 failure) ---
    int writeSpi(size_t chip, const uint32_t* words, size_t count);
    int readSpi(size_t chip, const uint32_t* requests, uint32_t* answers, size_t count);
    int resetChip(size_t chip);
    int writeFpga(const uint32_t* addresses, const uint32_t* values, size_t count);
    int readFpga(const uint32_t* addresses, uint32_t* values, size_t count);

private:
    bool spiAllowed(size_t chip, size_t count);
    bool fpgaCallAllowed(const uint32_t* addresses, const void* values, size_t count);
    void deliver(const FpgaEvents& events);

    const BoardDescription description;
    const std::string serialText;
    mutable std::mutex lock; // chips, FPGA and observer
    std::vector<std::unique_ptr<Lms7002mChip>> chips;
    Fpga fpga;
    SpiObserver observer;
    Faults armedFaults;
    std::atomic<uint64_t> spiCalls{0};
    std::atomic<uint64_t> spiWordCount{0};
    std::atomic<uint64_t> fpgaCalls{0};
    std::unique_ptr<SampleLink> link; // last: it may look at the board
};

} // namespace virtual_board
