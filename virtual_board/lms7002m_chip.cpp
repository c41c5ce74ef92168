#include "virtual_board/lms7002m_chip.hpp"

#include "virtual_board/power_on_values.hpp"

namespace virtual_board {
namespace {

struct AddressRange
{
    uint16_t first, last;
    bool contains(uint16_t address) const { return first <= address && address <= last; }
};

// Registers the chip drives itself; host writes to them have no effect.
constexpr AddressRange readOnlyRegisters[] = {
    {0x002F, 0x002F}, // chip version
    {0x00A9, 0x00AC}, // BIST signatures
    {0x0209, 0x020B}, // TxTSP BIST
    {0x040E, 0x040F}, // RxTSP capture
    {0x05C1, 0x05C1}, // DC calibration comparators
    {0x0604, 0x0606}, // RSSI, power detector and temperature readings
};

// Configuration memory each MRST bit of 0x0020 returns to power-on values.
constexpr AddressRange txConfiguration[] = {{0x0100, 0x010B}, {0x0200, 0x03FF}};
constexpr AddressRange rxConfiguration[] = {{0x010C, 0x011A}, {0x0400, 0x05BF}};

// 0x0020: active-low resets, per channel: MRST resets configuration memory,
// LRST logic state.
constexpr uint16_t mrstTxB = 1 << 14, mrstTxA = 1 << 12, mrstRxB = 1 << 10, mrstRxA = 1 << 8;
constexpr uint16_t lrstRxB = 1 << 11, lrstRxA = 1 << 9;
constexpr uint16_t captureBit = 1 << 15; // 0x0400 CAPTURE
constexpr uint16_t dcWriteStrobe = 1 << 15; // 0x05C3-0x05CA DCWR

bool isReadOnly(uint16_t address)
{
    for (const auto& range : readOnlyRegisters)
        if (range.contains(address))
            return true;
    return false;
}

bool isDcDac(uint16_t address) { return 0x05C3 <= address && address <= 0x05CA; }

// TX DACs have a 10-bit magnitude and sign, RX ones 6 bits and sign.
uint16_t dcDacMask(uint16_t address) { return address < 0x05C7 ? 0x07FF : 0x007F; }

} // namespace

Lms7002mChip::Lms7002mChip(double referenceHz, double temperatureC)
    : referenceHz(referenceHz), temperatureC(temperatureC)
{
    hardwareReset();
}

void Lms7002mChip::hardwareReset()
{
    banks[0] = powerOnValues(0);
    banks[1] = powerOnValues(1);
    dcDacs = {};
    capturedRssi = {};
    firmware.reset();
}

// Per-channel registers live from 0x0100 up to the DC calibration block; the
// DC, RSSI and temperature blocks above name both channels in one register.
bool Lms7002mChip::banked(uint16_t address)
{
    return 0x0100 <= address && address < 0x05C0;
}

int Lms7002mChip::readBank() const
{
    return (cell(0x0020, 0) & 0x3) == 2 ? 1 : 0;
}

uint16_t Lms7002mChip::read(uint16_t address)
{
    return peek(address, readBank());
}

uint16_t Lms7002mChip::peek(uint16_t address, int bank) const
{
    address &= 0x7FFF;
    if (firmware.owns(address))
        return firmware.read(address, cell(address, 0));
    return readout(address, banked(address) ? bank : 0);
}

void Lms7002mChip::write(uint16_t address, uint16_t value)
{
    address &= 0x7FFF;
    if (isReadOnly(address))
        return;
    if (!banked(address))
    {
        store(address, 0, value);
        return;
    }
    const unsigned mac = cell(0x0020, 0) & 0x3;
    for (int bank = 0; bank < 2; ++bank)
        if (mac & (1u << bank))
            store(address, bank, value);
}

void Lms7002mChip::store(uint16_t address, int bank, uint16_t value)
{
    const uint16_t previous = cell(address, bank);
    cell(address, bank) = value;
    if (firmware.owns(address))
        firmware.write(address, value, previous);
    else if (address == 0x0020)
        softReset(value);
    else if (address == 0x0400 && !(previous & captureBit) && (value & captureBit))
        capture(bank);
    else if (isDcDac(address) && (value & dcWriteStrobe))
        dcDacs[address - 0x05C3] = value & dcDacMask(address);
}

void Lms7002mChip::softReset(uint16_t resetControl)
{
    const auto restore = [this](const AddressRange (&ranges)[2], int bank) {
        for (const auto& range : ranges)
            for (uint32_t address = range.first; address <= range.last; ++address)
                cell(uint16_t(address), bank) = powerOnValues(bank)[address];
    };
    if (!(resetControl & mrstTxA))
        restore(txConfiguration, 0);
    if (!(resetControl & mrstTxB))
        restore(txConfiguration, 1);
    if (!(resetControl & mrstRxA))
        restore(rxConfiguration, 0);
    if (!(resetControl & mrstRxB))
        restore(rxConfiguration, 1);
    if (!(resetControl & lrstRxA))
        capturedRssi[0] = 0;
    if (!(resetControl & lrstRxB))
        capturedRssi[1] = 0;
}

void Lms7002mChip::capture(int bank)
{
    capturedRssi[bank] = rssi(bank);
}

void Lms7002mChip::setMaskRevision(uint16_t mask)
{
    for (int bank : {0, 1})
        cell(0x002F, bank) = uint16_t((cell(0x002F, bank) & ~0x003F) | (mask & 0x003F));
}

} // namespace virtual_board
