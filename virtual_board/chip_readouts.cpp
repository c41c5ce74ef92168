// The register bits an LMS7002M drives itself: VCO comparators, the RSSI
// capture, the temperature sensor's ADC and the DC DAC read-back.

#include "virtual_board/lms7002m_chip.hpp"

#include "virtual_board/synth_math.hpp"
#include "virtual_board/vco_model.hpp"

#include <algorithm>
#include <cmath>

namespace virtual_board {
namespace {

// RSSI per CG_IAMP_TBB step with the TX baseband looped back into the RX
// baseband, at RX PGA code 12 (0 dB, where the TX gain calibration sets it):
// the loop's amplitude follows the TX front-end current, and the RSSI
// reaches full scale (0x7FFF) just above 20. The calibration's reference then
// leaves room for the top of the transmit gain scale, 2.66 times the
// reference, within the field's 63. Each PGA code is one dB more or less.
constexpr double rssiPerAmplifierStep = 1560;
constexpr int pgaCodeAtZeroDb = 12;
constexpr uint32_t rssiFullScale = (1u << 18) - 1;
// What the RSSI reads with nothing looped back: the receiver's own noise.
constexpr uint32_t rssiNoiseFloor = 0x0100;
// The temperature sensor's ADC settles once its reference bias reaches this.
constexpr unsigned temperatureBiasThreshold = 12;
// The ADC's scale: 45 °C with equal readings, 1.84 / 1.05 °C per step.
constexpr double degreesPerStep = 1.84 / 1.05;

} // namespace

// A VCO and its comparators answer unless their own power-down bits are set;
// the block enable (EN_G, EN_G_CGEN) does not silence them: LimeSuite's
// device initialisation tunes SXT right after clearing SXT's EN_G, and does
// so successfully on real boards.

uint16_t Lms7002mChip::readout(uint16_t address, int bank) const
{
    const uint16_t value = cell(address, bank);
    switch (address)
    {
    case 0x008C:
        return uint16_t((value & 0x0FFF) | cgenComparators() << 12);
    case 0x00A8:
        return value & 0x007F; // BIST status: idle
    case 0x0123:
        return uint16_t((value & ~0x3000) | sxComparators(bank) << 12);
    case 0x040E:
        return uint16_t((value & ~0x3) | (capturedRssi[bank] & 0x3));
    case 0x040F:
        return uint16_t(capturedRssi[bank] >> 2);
    case 0x0601:
        return uint16_t((value & ~0x3F) | (temperatureReferenceReached() ? 1 << 5 : 0));
    case 0x0606:
        return temperatureCode();
    default:
        break;
    }
    if (0x05C3 <= address && address <= 0x05CA)
    {
        const uint16_t mask = address < 0x05C7 ? 0x07FF : 0x007F;
        return uint16_t((value & ~mask) | dcDacs[address - 0x05C3]);
    }
    return value;
}

unsigned Lms7002mChip::cgenComparators() const
{
    if (cell(0x0086, 0) & 0x6) // PD_VCO_CGEN, PD_VCO_COMP_CGEN
        return 0;
    const unsigned csw = (cell(0x008B, 0) >> 1) & 0xFF;
    const RegisterReader registers = [this](uint16_t address, int) { return cell(address, 0); };
    return vcoComparators(cgenVcoBand, csw, cgenVcoHz(registers, referenceHz));
}

unsigned Lms7002mChip::sxComparators(int bank) const
{
    if (cell(0x011C, bank) & 0x6) // PD_VCO, PD_VCO_COMP
        return 0;
    const uint16_t vco = cell(0x0121, bank);
    const unsigned selected = (vco >> 1) & 0x3;
    if (selected >= 3)
        return 0; // no VCO there
    const unsigned csw = (vco >> 3) & 0xFF;
    const RegisterReader registers = [this](uint16_t address, int b) {
        return cell(address, banked(address) ? b : 0);
    };
    return vcoComparators(sxVcoBands[selected], csw, sxVcoHz(registers, bank == 1, referenceHz));
}

uint32_t Lms7002mChip::rssi(int bank) const
{
    if (fieldOf(cell(0x0400, bank), LMS7param(CAPSEL)) != 0)
        return 0; // capturing ADC samples, not the RSSI
    if (fieldOf(cell(0x0105, bank), LMS7param(LOOPB_TBB)) == 0)
        return rssiNoiseFloor;
    const int pgaCode = fieldOf(cell(0x0119, bank), LMS7param(G_PGA_RBB));
    const double amplitude = rssiPerAmplifierStep * fieldOf(cell(0x0108, bank), LMS7param(CG_IAMP_TBB))
        * std::pow(10.0, (pgaCode - pgaCodeAtZeroDb) / 20.0);
    return uint32_t(std::min(std::lround(amplitude), long(rssiFullScale)));
}

uint16_t Lms7002mChip::temperatureCode() const
{
    const int reference = 0x80;
    const int ptat = reference + int(std::lround((temperatureC - 45.0) / degreesPerStep));
    return uint16_t(reference << 8 | (ptat & 0xFF));
}

bool Lms7002mChip::temperatureReferenceReached() const
{
    return fieldOf(cell(0x0602, 0), LMS7param(RSSI_BIAS)) >= temperatureBiasThreshold;
}

} // namespace virtual_board
