/*
 * Passes register traffic for a board of one or more chips and an FPGA to in-memory models of
 * them, and tells the sample link when that traffic may concern it. One mutex guards the chips,
 * the FPGA model and the SPI observer. The link is called only after that mutex is released,
 * because it may read registers back through methods that lock it again. FPGA writes therefore
 * collect events under the lock and deliver them afterwards. SPI and FPGA calls are counted and
 * checked against armed faults before anything is transferred.
 */
#include "virtual_board/board.hpp"

#include "virtual_board/lms7002m_chip.hpp"
#include "virtual_board/sample_link.hpp"
#include "virtual_board/synth_math.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace virtual_board {
namespace {

// Sixteen upper-case hex digits, padded with zeros: 0x1234ABCD becomes "000000001234ABCD". The
// buffer's 17th byte holds the terminator.
std::string serialToText(uint64_t serialNumber)
{
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(serialNumber));
    return text;
}

// The address sits in bits 30 to 16; bit 31, the write flag, is masked off. 0x80201234 gives
// 0x0020.
uint16_t spiAddress(uint32_t word) { return uint16_t((word >> 16) & 0x7FFF); }

} // namespace

Board::Board(const BoardDescription& description)
    : description(description),
      serialText(serialToText(description.serialNumber)),
      fpga(description.chipTemperaturesC.size(), description.fpga, referenceClockHz)
{
    // The list of temperatures sets the number of chips, one each, and the FPGA model is sized by
    // the same list.
    for (double temperature : description.chipTemperaturesC)
        chips.push_back(std::make_unique<Lms7002mChip>(referenceClockHz, temperature));
    // Made last, since it is handed this board and the chips must exist by then.
    link = std::make_unique<SampleLink>(*this);
}

// Defined here, where the chip and link types are complete, as deleting them through their owning
// pointers requires.
Board::~Board() = default;

const std::string& Board::serial() const { return serialText; }
uint64_t Board::serialNumber() const { return description.serialNumber; }
size_t Board::chipCount() const { return chips.size(); }

lime::DeviceInfo Board::deviceInfo() const
{
    lime::DeviceInfo info;
    info.deviceName = description.deviceName;
    info.expansionName = "UNSUPPORTED";
    info.firmwareVersion = description.firmwareVersion;
    info.gatewareVersion = std::to_string(description.fpga.gatewareVersion);
    info.gatewareRevision = std::to_string(description.fpga.gatewareRevision);
    info.gatewareTargetBoard = description.deviceName;
    // Only the low seven bits are reported: 0x85 gives "5".
    info.hardwareVersion = std::to_string(description.fpga.hardwareVersion & 0x7F);
    info.protocolVersion = description.protocolVersion;
    info.boardSerialNumber = description.serialNumber;
    return info;
}

uint16_t Board::chipRegister(size_t chip, uint16_t address, int bank) const
{
    // A missing chip or bank reads as 0, which a caller cannot tell from a register holding 0.
    // This path is not counted as SPI traffic and does not reach the observer.
    if (chip >= chips.size() || (bank != 0 && bank != 1))
        return 0;
    std::lock_guard<std::mutex> guard(lock);
    return chips[chip]->peek(address, bank);
}

uint16_t Board::fpgaRegister(size_t chip, uint16_t address) const
{
    std::lock_guard<std::mutex> guard(lock);
    return fpga.peek(chip, address);
}

void Board::setChipMaskRevision(size_t chip, uint16_t mask)
{
    std::lock_guard<std::mutex> guard(lock);
    if (chip < chips.size())
        chips[chip]->setMaskRevision(mask);
}

bool Board::mcuProgrammed(size_t chip) const
{
    std::lock_guard<std::mutex> guard(lock);
    return chip < chips.size() && chips[chip]->mcu().programmed();
}

SampleLink& Board::sampleLink() { return *link; }

void Board::setScenario(const Scenario& scenario)
{
    // The finite check is needed beside the sign check, as NaN < 0 is false. Throwing before the
    // link is called leaves the old scenario in force.
    if (!std::isfinite(scenario.externalReferenceHz) || scenario.externalReferenceHz < 0)
        throw std::invalid_argument("virtual board: the external reference needs a finite, "
                                    "non-negative frequency (0: none)");
    link->setScenario(scenario);
}
Scenario Board::scenario() const { return link->scenario(); }

void Board::powerOn()
{
    FpgaEvents events;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t chip = 0; chip < chips.size(); ++chip)
        {
            chips[chip]->hardwareReset();
            // Bit 0 is read before fpga.powerOn(), while it still shows whether the chip was
            // streaming; each running stream gets a stop event.
            if (fpga.peek(chip, 0x000A) & 1)
                events.streamChanges.push_back({chip, false});
        }
        fpga.powerOn();
        observer = nullptr;
    }
    armedFaults.clear();
    resetCounters();
    deliver(events);
    // After deliver(), so that whatever the stop events did to the link's faults and counters is
    // wiped too. The scenario also returns to its default, so a test sets its own after powerOn().
    link->clearFaults();
    link->resetCounters();
    link->setScenario(Scenario{});
}

void Board::resetCounters()
{
    spiCalls = 0;
    spiWordCount = 0;
    fpgaCalls = 0;
}

void Board::setSpiObserver(SpiObserver newObserver)
{
    // The observer runs with this lock held, so it must not call board methods that take the lock:
    // std::mutex is not recursive. An empty function turns observing off.
    std::lock_guard<std::mutex> guard(lock);
    observer = std::move(newObserver);
}

// A transaction to a chip the board lacks fails like one to a dead chip
// select: nothing is transferred.
bool Board::spiAllowed(size_t chip, size_t count)
{
    // Counted before the checks, so refused calls and their words are included.
    ++spiCalls;
    spiWordCount += count;
    if (armedFaults.takeSpi())
        return false;
    return chip < chips.size();
}

// Refused calls return -1 before the first word is written. The batch runs under one lock, so no
// other thread's register access falls between its words. The link is told once per call, not per
// word, and also when count is 0.
int Board::writeSpi(size_t chip, const uint32_t* words, size_t count)
{
    if (!spiAllowed(chip, count) || (count > 0 && !words))
        return -1;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = 0; i < count; ++i)
        {
            // Every word handed to the write call is a write, whatever bit 31
            // says: some of LimeSuite's callers leave it clear.
            const uint16_t address = spiAddress(words[i]);
            const uint16_t value = uint16_t(words[i] & 0xFFFF);
            chips[chip]->write(address, value);
            if (observer)
                observer(chip, true, address, value);
        }
    }
    // Outside the board's lock, as the FPGA's events (see deliver).
    link->onChipWrite(chip);
    return 0;
}

int Board::readSpi(size_t chip, const uint32_t* requests, uint32_t* answers, size_t count)
{
    if (!spiAllowed(chip, count) || (count > 0 && (!requests || !answers)))
        return -1;
    std::lock_guard<std::mutex> guard(lock);
    for (size_t i = 0; i < count; ++i)
    {
        const uint16_t address = spiAddress(requests[i]); // read before answers[i] may overwrite it
        const uint16_t value = chips[chip]->read(address);
        // The upper 16 bits of an answer are zero; the address is not echoed.
        answers[i] = value;
        if (observer)
            observer(chip, false, address, value);
    }
    return 0;
}

int Board::resetChip(size_t chip)
{
    if (chip >= chips.size() || armedFaults.takeChipReset())
        return -1;
    std::lock_guard<std::mutex> guard(lock);
    chips[chip]->hardwareReset();
    return 0;
}

// The FPGA's register bus carries 16-bit addresses: a call naming a wider
// one is refused whole rather than aliased onto another register.
bool Board::fpgaCallAllowed(const uint32_t* addresses, const void* values, size_t count)
{
    ++fpgaCalls;
    if (armedFaults.takeFpga() || (count > 0 && (!addresses || !values)))
        return false;
    // Reached only once null arrays with a non-zero count are refused, since this reads the
    // addresses. An empty call passes.
    return std::all_of(addresses, addresses + count, [](uint32_t address) { return address <= 0xFFFF; });
}

// Values are cut to 16 bits: 0x12345 writes 0x2345. Events of the whole batch gather in one list
// and go out after the last write.
int Board::writeFpga(const uint32_t* addresses, const uint32_t* values, size_t count)
{
    if (!fpgaCallAllowed(addresses, values, count))
        return -1;
    FpgaEvents events;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (size_t i = 0; i < count; ++i)
            fpga.write(uint16_t(addresses[i]), uint16_t(values[i]), events);
    }
    deliver(events);
    return 0;
}

int Board::readFpga(const uint32_t* addresses, uint32_t* values, size_t count)
{
    if (!fpgaCallAllowed(addresses, values, count))
        return -1;
    std::lock_guard<std::mutex> guard(lock);
    for (size_t i = 0; i < count; ++i)
        values[i] = fpga.read(uint16_t(addresses[i]));
    return 0;
}

// Outside the board's lock: the sample link has its own and may read the
// board's registers while it reacts.
void Board::deliver(const FpgaEvents& events)
{
    // Order is kept within each kind of event but not between them: all stream changes go first,
    // then the timestamp resets, however the batch mixed them.
    for (const auto& change : events.streamChanges)
        link->onStreamControl(change.chip, change.running);
    for (size_t chip : events.timestampResets)
        link->onTimestampReset(chip);
}

} // namespace virtual_board
