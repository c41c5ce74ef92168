// Tuning: "RF" is the direction's synthesizer, "BB" the NCO of the TSP's
// complex mixer, whose sign lives in the spectrum-control field.

#include "device/messages.hpp"
#include "device/vozodud_impl.hpp"

#include <LMS7002M_parameters.h>

#include <uhd/exception.hpp>

#include <algorithm>
#include <cmath>

namespace {

// Limits in Hz: setFrequency clamps an RF request to them instead of refusing it, and
// getFrequencyRange reports them.
constexpr double minRF = 3e7;
constexpr double maxRF = 3.8e9;

// Receive spectrum control works the other way round on chips of mask
// revision 0, as the library's own NCO call (LMS7_Device::SetNCOFreq) writes
// and reads it.
bool receiveSpectrumInverted(lime::LMS7002M* chip)
{
    // The true reads the field from the chip itself, not from the library's register copy.
    return chip->Get_SPI_Reg_bits(LMS7param(MASK), true) == 0;
}

} // namespace

void vozodud_impl::setFrequency(
    uhd::direction_t direction, size_t channel, const std::string& name, double frequency)
{
    // NaN has to be stopped here, because it would pass through the clamp and the minimum below
    // unchanged. Infinities may go on, since both limit them.
    if (std::isnan(frequency))
        throw uhd::value_error(vozodud::formatText(
            "Tamrix::setFrequency(%s, %g) -- frequency is not a number", name.c_str(), frequency));

    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    auto* chip = getRFIC(channel);
    const bool transmit = direction == uhd::TX_DIRECTION;

    if (name == "RF") {
        chip->SetFrequencySX(transmit, std::clamp(frequency, minRF, maxRF), nullptr);
        // Retuning only records that this direction and channel need calibrating; nothing is
        // calibrated here.
        pendingCalibrations.insert({static_cast<int>(direction), channel});
    } else if (name == "BB") {
        // Zero needs no shift, so the mixer is bypassed.
        const bool bypass = frequency == 0.0;
        const bool negative = frequency < 0.0;
        if (transmit) {
            chip->Modify_SPI_Reg_bits(LMS7param(CMIX_BYP_TXTSP), bypass);
            chip->Modify_SPI_Reg_bits(LMS7param(CMIX_SC_TXTSP), negative);
        } else {
            const bool inverted = receiveSpectrumInverted(chip);
            chip->Modify_SPI_Reg_bits(LMS7param(CMIX_BYP_RXTSP), bypass);
            // The bit is the sign, flipped on inverted chips: -1 MHz writes 0 on mask revision 0
            // and 1 on the others.
            chip->Modify_SPI_Reg_bits(LMS7param(CMIX_SC_RXTSP), negative != inverted);
        }
        // The library refuses a magnitude beyond half the TSP clock: the
        // nearest it can run is exactly half.
        const double half = chip->GetReferenceClk_TSP(transmit) * 0.5;
        // The NCO takes a magnitude only, the sign being in the bit above. With a 20 MHz TSP
        // clock, -12 MHz runs as 10 MHz with the sign kept, and getFrequency then reports about
        // -10 MHz.
        chip->SetNCOFrequency(transmit, 0, std::min(std::fabs(frequency), half));
    } else {
        throw uhd::runtime_error("Tamrix::setFrequency(" + name + ") unknown name");
    }
}

double vozodud_impl::getFrequency(uhd::direction_t direction, size_t channel, const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    auto* chip = getRFIC(channel);
    const bool transmit = direction == uhd::TX_DIRECTION;

    if (name == "RF")
        return chip->GetFrequencySX(transmit);
    if (name == "BB") {
        bool negative;
        if (transmit) {
            negative = chip->Get_SPI_Reg_bits(LMS7param(CMIX_SC_TXTSP)) != 0;
        } else {
            const bool inverted = receiveSpectrumInverted(chip);
            // Undoes the flip made in setFrequency, so the sign reads back as it was asked; both
            // must change together.
            negative = (chip->Get_SPI_Reg_bits(LMS7param(CMIX_SC_RXTSP)) != 0) != inverted;
        }
        const double magnitude = chip->GetNCOFrequency(transmit, 0, true);
        return negative ? -magnitude : magnitude;
    }
    throw uhd::runtime_error("Tamrix::getFrequency(" + name + ") unknown name");
}

uhd::meta_range_t vozodud_impl::getFrequencyRange(
    uhd::direction_t direction, size_t channel, const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    auto* chip = getRFIC(channel);
    uhd::meta_range_t range;
    if (name == "RF") {
        range.push_back(uhd::range_t(minRF, maxRF, 0.0));
    } else if (name == "BB") {
        // The limits follow the present TSP clock, which moves with the sample rate: 20 MHz gives
        // -10 to 10 MHz.
        const double tsp = chip->GetReferenceClk_TSP(direction == uhd::TX_DIRECTION);
        range.push_back(uhd::range_t(-0.5 * tsp, 0.5 * tsp, 0.0));
    }
    // An unknown name gives an empty range here, where setFrequency and getFrequency throw.
    return range;
}
