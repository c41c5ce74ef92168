// Gains: one UHD figure in dB per front end, spread over the chip's gain
// fields. The registers are the state; every read computes from them, with
// the transmit amplifier's calibrated reference, which is found once.

#include "device/messages.hpp"
#include "device/vozodud_impl.hpp"

#include <LMS7002M_parameters.h>

#include <uhd/exception.hpp>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>
#include <cmath>

namespace {

constexpr double maxRxGain = 76.0;
// The receive chain's codes give 0 to 70 dB above its lowest setting, one dB
// per index; the top of UHD's scale is beyond them.
constexpr int maxRxIndex = 70;
constexpr double maxTxGain = 89.8;
constexpr int maxTxStep = 60;

struct RxGainCodes
{
    uint16_t lna;
    uint16_t pga;
};

constexpr RxGainCodes rxGainCode(int index)
{
    if (index <= 20)
        return {static_cast<uint16_t>(2 + index / 3), static_cast<uint16_t>(index % 3)};
    if (index <= 24)
        return {static_cast<uint16_t>(index - 12), 0};
    if (index <= 36)
        return {12, static_cast<uint16_t>(index - 24)};
    if (index <= 39)
        return {static_cast<uint16_t>(index - 24), 12};
    if (index <= 48)
        return {15, static_cast<uint16_t>(index - 36)};
    return {15, static_cast<uint16_t>(index - 39)};
}

constexpr std::array<RxGainCodes, maxRxIndex + 1> makeRxGainTable()
{
    std::array<RxGainCodes, maxRxIndex + 1> table{};
    for (int index = 0; index <= maxRxIndex; ++index)
        table[index] = rxGainCode(index);
    return table;
}

// LNA and PGA codes per receive gain index.
constexpr auto rxGainTable = makeRxGainTable();

// PGA feedback capacitor code that keeps the amplifier stable at a PGA code.
uint16_t pgaCapacitorCode(uint16_t pga)
{
    return static_cast<uint16_t>((430.0 * std::pow(0.65, pga / 10.0) - 110.35) / 20.4516 + 16);
}

bool writeFields(lime::LMS7002M* chip,
    std::initializer_list<std::pair<const LMS7Parameter&, uint16_t>> fields)
{
    for (const auto& [field, value] : fields)
        if (chip->Modify_SPI_Reg_bits(field, value, true) != 0)
            return false;
    return true;
}

// The gain fields are banked: address the channel's own side.
bool addressChannel(lime::LMS7002M* chip, size_t channel)
{
    return chip->Modify_SPI_Reg_bits(LMS7param(MAC), channel % 2 ? 2 : 1, true) == 0;
}

// The TIA adds 9 dB at code 2 and 12 at code 3: the indices where the
// table's PGA code steps back.
uint16_t tiaCode(int index)
{
    return index >= 49 ? 3 : index >= 40 ? 2 : 1;
}

void setRxGain(lime::LMS7002M* chip, double gain)
{
    const int index = static_cast<int>(std::clamp(std::floor(gain + 0.5), 0.0, double(maxRxIndex)));
    const RxGainCodes codes = rxGainTable[static_cast<size_t>(index)];
    writeFields(chip,
        {{LMS7param(G_LNA_RFE), codes.lna}, {LMS7param(G_TIA_RFE), tiaCode(index)},
            {LMS7param(G_PGA_RBB), codes.pga},
            {LMS7param(RCC_CTL_PGA_RBB), pgaCapacitorCode(codes.pga)}});
}

double getRxGain(lime::LMS7002M* chip)
{
    const int pga = chip->Get_SPI_Reg_bits(LMS7param(G_PGA_RBB), true);
    const int tia = chip->Get_SPI_Reg_bits(LMS7param(G_TIA_RFE), true);
    const int lna = chip->Get_SPI_Reg_bits(LMS7param(G_LNA_RFE), true);
    int index = pga;
    if (tia == 3)
        index += 12;
    else if (tia == 2)
        index += 9;
    if (lna > 8)
        index += lna + 12;
    else if (lna > 1)
        index += 3 * lna - 6;
    return index;
}

void setTxGain(lime::LMS7002M* chip, uint16_t reference, double gain)
{
    // Outside the published range the pad attenuation would leave its 5-bit
    // field and wrap to a high gain.
    const double step = std::clamp(gain, 0.0, maxTxGain) * maxTxStep / maxTxGain + 0.49;
    uint16_t attenuation = 0;
    uint16_t current = reference;
    if (step > 52)
        current = static_cast<uint16_t>(std::min(63.0, std::pow(10.0, (step - 52) / 20) * reference + 0.5));
    else if (step >= 42)
        attenuation = static_cast<uint16_t>(52 - step);
    else
        attenuation = static_cast<uint16_t>(31 - step / 2);
    writeFields(chip,
        {{LMS7param(CG_IAMP_TBB), current}, {LMS7param(LOSS_LIN_TXPAD_TRF), attenuation},
            {LMS7param(LOSS_MAIN_TXPAD_TRF), attenuation}});
}

double getTxGain(lime::LMS7002M* chip, uint16_t reference)
{
    const int attenuation = chip->Get_SPI_Reg_bits(LMS7param(LOSS_MAIN_TXPAD_TRF), true);
    const int base = attenuation <= 10 ? 52 - attenuation : 2 * (31 - attenuation);
    const double current = chip->Get_SPI_Reg_bits(LMS7param(CG_IAMP_TBB), true);
    // Kept as a double: a zero current has no finite step.
    const double step = std::trunc(20 * std::log10(current / reference) + 0.5 + base);
    return std::fmin(step, maxTxStep) / maxTxStep * maxTxGain;
}

} // namespace

uhd::meta_range_t vozodud_impl::getGainRange(uhd::direction_t direction, size_t, const std::string&)
{
    uhd::meta_range_t range;
    if (direction == uhd::RX_DIRECTION)
        range.push_back(uhd::range_t(0.0, maxRxGain, 1.0));
    else if (direction == uhd::TX_DIRECTION)
        range.push_back(uhd::range_t(0.0, maxTxGain, 0.2));
    return range;
}

double vozodud_impl::getGain(uhd::direction_t direction, size_t channel)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    auto* chip = getRFIC(channel);
    if (direction != uhd::TX_DIRECTION)
        return addressChannel(chip, channel) ? getRxGain(chip) : 0.0;
    const uint16_t reference = txGainReference(channel);
    if (reference == 0 || !addressChannel(chip, channel))
        return 0.0;
    return getTxGain(chip, reference);
}

void vozodud_impl::setGain(uhd::direction_t direction, size_t channel, double gain)
{
    if (std::isnan(gain))
        throw uhd::value_error(
            vozodud::formatText("Tamrix::setGain(%g) -- gain is not a number", gain));

    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    auto* chip = getRFIC(channel);
    if (direction != uhd::TX_DIRECTION) {
        if (addressChannel(chip, channel))
            setRxGain(chip, gain);
        return;
    }
    const uint16_t reference = txGainReference(channel);
    if (reference != 0 && addressChannel(chip, channel))
        setTxGain(chip, reference, gain);
}

// The library's calibration loops the transmit baseband back into the
// receiver and moves the clock generator: run while a stream is on, it
// would take the stream's samples. It runs once per channel, before any
// stream, and every gain call after uses what it found.
uint16_t vozodud_impl::txGainReference(size_t channel)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    const auto known = txGainReferences.find(channel);
    if (known != txGainReferences.end())
        return known->second;
    auto* chip = getRFIC(channel);
    if (!addressChannel(chip, channel))
        return 0;
    const uint16_t current = chip->Get_SPI_Reg_bits(LMS7param(CG_IAMP_TBB), true);
    if (chip->CalibrateTxGain(0.0, nullptr) != 0)
        return 0;
    const uint16_t reference = chip->Get_SPI_Reg_bits(LMS7param(CG_IAMP_TBB), true);
    chip->Modify_SPI_Reg_bits(LMS7param(CG_IAMP_TBB), current, true);
    if (reference != 0)
        txGainReferences[channel] = reference;
    return reference;
}
