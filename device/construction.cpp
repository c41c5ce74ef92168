#include "device/vozodud_impl.hpp"

#include "device/limesuite_log.hpp"
#include "device/messages.hpp"

#include <LMS7002M_parameters.h>
#include <uhd/exception.hpp>
#include <uhd/property_tree.hpp>

#include <cmath>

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

// LimeSuite measures the board's reference clock through the FPGA when it
// opens the board and takes -1 Hz when that read fails; it goes on all the
// same, and every rate planned from such a clock is nonsense (negative
// sample rates, negative shifts). A clock that is not a positive, finite
// frequency means the board cannot be used.
void requireClock(double hz, const char* clock, size_t chipIndex)
{
    if (!(std::isfinite(hz) && hz > 0))
        throw uhd::runtime_error(vozodud::formatText(
            "Tamrix::vozodud_impl() chip %zu: %s at %g Hz, the board's clock could not be read or locked",
            chipIndex, clock, hz));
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
    // Before the board is opened: opening it is where LimeSuite starts to talk.
    vozodud::routeLimeSuiteLogToUhd();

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
        requireClock(chip->GetReferenceClk_SX(false), "reference clock", chipIndex);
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

    for (size_t chipIndex = 0; chipIndex < rfics.size(); ++chipIndex) {
        lime::LMS7002M* chip = rfics[chipIndex];
        chip->Modify_SPI_Reg_bits(LMS7param(EN_ADCCLKH_CLKGN), 0);
        chip->Modify_SPI_Reg_bits(LMS7param(CLKH_OV_CLKL_CGEN), 2);
        if (chip->SetFrequencyCGEN(vozodud::initialClockGenerator) != 0)
            throw uhd::runtime_error(vozodud::formatText(
                "Tamrix::vozodud_impl() chip %zu: clock generator did not lock at %g MHz", chipIndex,
                vozodud::initialClockGenerator / 1e6));
        requireClock(chip->GetFrequencyCGEN(), "clock generator", chipIndex);
    }

    applyInitialSettings();
    initMotherboardTimeAndSources();
    setMotherboardFinalValues(address);
    initTimedProperties();
}
