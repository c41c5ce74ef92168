#include "device/vozodud_impl.hpp"

#include "device/messages.hpp"

#include <LMS7002M_parameters.h>
#include <uhd/exception.hpp>
#include <uhd/property_tree.hpp>

namespace {

constexpr double defaultMasterClockRate = 80e6;

void startChip(lime::LMS7002M& chip)
{
    if (chip.ResetChip() != 0)
        throw uhd::runtime_error("ResetChip() failed");
    if (chip.SoftReset() != 0)
        throw uhd::runtime_error("SoftReset() failed");
    if (chip.UploadAll() != 0)
        throw uhd::runtime_error("UploadAll() failed");
}

} // namespace

// Should any step throw, the members release what was opened so far: the
// connection by its shared pointer, and with it the chip controllers, which
// belong to it.
vozodud_impl::vozodud_impl(const lime::ConnectionHandle& handle, const uhd::device_addr_t& address)
{
    _type = uhd::device::USRP;
    _tree = uhd::property_tree::make();

    vozodud::writeLine("Using Tamrix");

    connection = lime_compat::Connection::open(handle, deviceLock);
    if (!connection)
        throw uhd::runtime_error("Failed to make connection with '" + handle.serialize() + "'");

    const lime_compat::DeviceInfo info = connection->GetDeviceInfo();
    const size_t chipCount = info.addrsLMS7002M.size();
    lowestRate = vozodud::lowestRateOf(info);

    initMotherboardTree(info);

    for (size_t chipIndex = 0; chipIndex < chipCount; ++chipIndex) {
        lime::LMS7002M* chip = connection->GetChip(chipIndex);
        if (!chip)
            throw uhd::runtime_error(vozodud::formatText(
                "Tamrix::vozodud_impl() no controller for chip %zu", chipIndex));
        rfics.push_back(chip);
        startChip(*chip);
    }

    for (size_t channel = 0; channel < channelCount(); ++channel) {
        lime::LMS7002M* chip = getRFIC(channel);
        chip->EnableChannel(true, true);
        chip->EnableChannel(false, true);
        initChannelTree(channel);
    }

    const bool useCalibrationCache = !address.has_key("ignore-cal-file");
    for (lime::LMS7002M* chip : rfics)
        chip->EnableValuesCache(useCalibrationCache);

    masterClockRate = address.cast<double>("master_clock_rate", defaultMasterClockRate);
    vozodud::checkMasterClockRate(masterClockRate, lowestRate);

    for (lime::LMS7002M* chip : rfics) {
        chip->Modify_SPI_Reg_bits(LMS7param(EN_ADCCLKH_CLKGN), 0);
        chip->Modify_SPI_Reg_bits(LMS7param(CLKH_OV_CLKL_CGEN), 2);
        chip->SetFrequencyCGEN(vozodud::initialClockGenerator);
    }

    applyInitialSettings();
    initMotherboardTimeAndSources();
    setMotherboardFinalValues(address);
}
