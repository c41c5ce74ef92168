// Antennas and subdevices. The subdevice specification picks each channel's
// receive input (LNAL or LNAH) and transmit band; an antenna name is only
// checked, and re-applies that choice.

#include "device/messages.hpp"
#include "device/vozodud_impl.hpp"

#include <uhd/exception.hpp>

#include <algorithm>
#include <array>

namespace {

constexpr std::array<const char*, 2> rxAntennaNames = {"TX/RX", "RX2"};
constexpr std::array<const char*, 1> txAntennaNames = {"TX/RX"};

template <size_t N>
bool accepted(const std::array<const char*, N>& names, const std::string& name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

void vozodud_impl::applyPathSelection(uhd::direction_t direction, size_t channel)
{
    auto* chip = getRFIC(channel);
    if (direction == uhd::RX_DIRECTION)
        chip->SetPathRFE(rxPathSelect.at(channel) ? lime::LMS7002M::PATH_RFE_LNAH
                                                  : lime::LMS7002M::PATH_RFE_LNAL);
    else if (direction == uhd::TX_DIRECTION)
        chip->SetBandTRF(txBandSelect.at(channel) ? 2 : 1);
}

void vozodud_impl::setAntenna(uhd::direction_t direction, size_t channel, const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    // A channel without a chip fails first, whatever the name.
    getRFIC(channel);
    if (direction == uhd::RX_DIRECTION && !accepted(rxAntennaNames, name))
        throw uhd::runtime_error("Tamrix::setAntenna(RX, " + name + ") - unknown antenna name");
    if (direction == uhd::TX_DIRECTION && !accepted(txAntennaNames, name))
        throw uhd::runtime_error("Tamrix::setAntenna(TX, " + name + ") - unknown antenna name");
    applyPathSelection(direction, channel);
    pendingCalibrations.insert({static_cast<int>(direction), channel});
}

// Whatever was set, every channel is listed where its front ends are, so
// that UHD maps each channel to its own front ends.
uhd::usrp::subdev_spec_t vozodud_impl::getSubdevSpec(uhd::direction_t)
{
    uhd::usrp::subdev_spec_t spec;
    for (size_t channel = 0; channel < channelCount(); ++channel)
        spec.push_back(uhd::usrp::subdev_spec_pair_t(dboardSlot(channel), frontendName(channel)));
    return spec;
}

void vozodud_impl::setSubdevSpec(uhd::direction_t direction, const uhd::usrp::subdev_spec_t& spec)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    // Entry i always serves UHD channel i: there can be no more entries than
    // channels.
    if (spec.size() > channelCount()) {
        const std::string text =
            vozodud::formatText("VozoDUD only %zu channels", channelCount());
        vozodud::writeText(text);
        throw uhd::value_error(text);
    }
    if (direction != uhd::RX_DIRECTION && direction != uhd::TX_DIRECTION)
        return;
    auto& table = direction == uhd::RX_DIRECTION ? rxPathSelect : txBandSelect;
    for (size_t entry = 0; entry < spec.size(); ++entry)
        table.at(entry) = spec[entry].sd_name == "A" ? 0 : 1;
    // An empty receive specification leaves the inputs as they are; the
    // transmit bands are re-applied whatever the specification.
    if (direction == uhd::RX_DIRECTION && spec.empty())
        return;
    for (size_t channel = 0; channel < channelCount(); ++channel)
        applyPathSelection(direction, channel);
}
