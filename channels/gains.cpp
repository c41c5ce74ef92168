// Gains: one UHD figure in dB per front end, spread over the chip's gain
// fields. The registers are the only state; every read computes from them.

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

void setRxGain(lime::LMS7002M* chip, double gain)
{
    // Below 0 dB the index would leave the table: the lowest gain is index 0.
    const double scaled = std::clamp(gain * maxRxIndex / maxRxGain + 0.49, 0.0, double(maxRxIndex));
    const uint16_t tia = scaled > 48 ? 3 : scaled > 39 ? 2 : 1;
    const RxGainCodes codes = rxGainTable[static_cast<size_t>(scaled)];
    writeFields(chip,
        {{LMS7param(G_LNA_RFE), codes.lna}, {LMS7param(G_TIA_RFE), tia},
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
    return index / double(maxRxIndex) * maxRxGain;
}

bool calibrateTxGain(lime::LMS7002M* chip)
{
    return chip->CalibrateTxGain(0.0, nullptr) == 0;
}

void setTxGain(lime::LMS7002M* chip, double gain)
{
    if (!calibrateTxGain(chip))
        return;
    // Outside the published range the pad attenuation would leave its 5-bit
    // field and wrap to a high gain.
    const double step = std::clamp(gain, 0.0, maxTxGain) * maxTxStep / maxTxGain + 0.49;
    uint16_t attenuation = 0;
    if (step > 52) {
        const double reference = chip->Get_SPI_Reg_bits(LMS7param(CG_IAMP_TBB), true);
        const double current = std::min(63.0, std::pow(10.0, (step - 52) / 20) * reference + 0.5);
        chip->Modify_SPI_Reg_bits(LMS7param(CG_IAMP_TBB), static_cast<uint16_t>(current), true);
    } else if (step >= 42) {
        attenuation = static_cast<uint16_t>(52 - step);
    } else {
        attenuation = static_cast<uint16_t>(31 - step / 2);
    }
    writeFields(chip,
        {{LMS7param(LOSS_LIN_TXPAD_TRF), attenuation},
            {LMS7param(LOSS_MAIN_TXPAD_TRF), attenuation}});
}

double getTxGain(lime::LMS7002M* chip)
{
    const int attenuation = chip->Get_SPI_Reg_bits(LMS7param(LOSS_MAIN_TXPAD_TRF), true);
    const int base = attenuation <= 10 ? 52 - attenuation : 2 * (31 - attenuation);
    const uint16_t current = chip->Get_SPI_Reg_bits(LMS7param(CG_IAMP_TBB), true);
    if (!calibrateTxGain(chip))
        return 0.0;
    const double reference = chip->Get_SPI_Reg_bits(LMS7param(CG_IAMP_TBB), true);
    // Kept as a double: a zero current or reference has no finite step.
    const double step = std::trunc(20 * std::log10(current / reference) + 0.5 + base);
    chip->Modify_SPI_Reg_bits(LMS7param(CG_IAMP_TBB), current, true);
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
    if (!addressChannel(chip, channel))
        return 0.0;
    return direction == uhd::TX_DIRECTION ? getTxGain(chip) : getRxGain(chip);
}

void vozodud_impl::setGain(uhd::direction_t direction, size_t channel, double gain)
{
    if (std::isnan(gain))
        throw uhd::value_error(
            vozodud::formatText("Tamrix::setGain(%g) -- gain is not a number", gain));

    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    auto* chip = getRFIC(channel);
    if (!addressChannel(chip, channel))
        return;
    if (direction == uhd::TX_DIRECTION)
        setTxGain(chip, gain);
    else
        setRxGain(chip, gain);
}
