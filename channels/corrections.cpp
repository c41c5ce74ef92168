// Corrections: receive DC removal, transmit DC offset and IQ balance, all
// held by the chip.

#include "device/vozodud_impl.hpp"
#include "limesuite_compat/chip_calls.hpp"

#include <cmath>

// Reads and writes a channel's corrections directly on its chip, holding the device lock from the
// chip lookup to the end of the access. The lock is recursive because setBandwidth already holds
// it when it saves the DC removal mode here and puts it back after tuning. Transmit has no such
// mode and reads as off.
bool vozodud_impl::getDCOffsetMode(uhd::direction_t direction, size_t channel)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    auto* chip = getRFIC(channel);
    return direction == uhd::RX_DIRECTION && chip->GetRxDCRemoval();
}

void vozodud_impl::setDCOffsetMode(uhd::direction_t direction, size_t channel, bool enable)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    auto* chip = getRFIC(channel);
    if (direction == uhd::RX_DIRECTION)
        chip->SetRxDCRemoval(enable);
}

void vozodud_impl::setDCOffset(
    uhd::direction_t direction, size_t channel, const std::complex<double>& correction)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    auto* chip = getRFIC(channel);
    if (direction == uhd::TX_DIRECTION)
        lime_compat::SetTxDCOffset(*chip, correction.real(), correction.imag());
}

void vozodud_impl::setIQBalance(
    uhd::direction_t direction, size_t channel, const std::complex<double>& correction)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    auto* chip = getRFIC(channel);
    // A magnitude away from 1 is taken off the stronger branch, never added.
    const double magnitude = std::abs(correction);
    const double phase = std::arg(correction);
    // The ratio gainI / gainQ equals the magnitude while neither exceeds 1: 0.8 gives 0.8 and 1,
    // 1.25 gives 1 and 0.8.
    const double gainI = magnitude < 1.0 ? magnitude : 1.0;
    const double gainQ = magnitude > 1.0 ? 1.0 / magnitude : 1.0;
    chip->SetIQBalance(direction == uhd::TX_DIRECTION, phase, gainI, gainQ);
}
