// Moving the device to another sample rate: every chip reclocked, the
// board's sample interfaces told, and what an application set up before
// carried across: the device time keeps counting seconds, the DSP (NCO)
// frequencies keep their values. A rate LimeSuite fails to make is never
// reported as made: the rate that ran before is put back and the call fails.

#include "channels/rate_plan.hpp"
#include "device/messages.hpp"
#include "device/vozodud_impl.hpp"
#include "limesuite_compat/chip_calls.hpp"
#include "streaming/device_time.hpp"

#include <LMS7002M_parameters.h>
#include <uhd/exception.hpp>

#include <chrono>
#include <cmath>

namespace {

// Relative: two reads of one clock setting differ by no more than rounding.
constexpr double sameRateTolerance = 1e-9;

constexpr uhd::direction_t directions[] = {uhd::RX_DIRECTION, uhd::TX_DIRECTION};

} // namespace

bool vozodud_impl::deviceRunsAt(const vozodud::ClockPlan& plan)
{
    const double landing =
        vozodud::clockGeneratorSetting(plan.clockGenerator, getRFIC(0)->GetReferenceClk_SX(false))
            .landing;
    const double rate = landing / 4.0 / double(2 << plan.factorCode);
    const double tolerance = rate * sameRateTolerance;
    if (std::fabs(connection->GetHardwareTimestampRate() - rate) > tolerance)
        return false;
    for (size_t channel = 0; channel < channelCount(); ++channel)
        for (const auto direction : directions)
            if (std::fabs(getSampleRate(direction, channel) - rate) > tolerance)
                return false;
    return true;
}

std::string vozodud_impl::programRate(const vozodud::ClockPlan& plan)
{
    const uint8_t code = plan.factorCode;
    for (size_t chipIndex = 0; chipIndex < rfics.size(); ++chipIndex) {
        const size_t sideA = 2 * chipIndex;
        lime::LMS7002M* chip = getRFIC(sideA + 1);
        lime_compat::SelfCalState selfCalibration(chip);
        if (chip->Modify_SPI_Reg_bits(LMS7param(EN_ADCCLKH_CLKGN), 0) != 0
            || chip->Modify_SPI_Reg_bits(LMS7param(CLKH_OV_CLKL_CGEN), 2) != 0
            || chip->Modify_SPI_Reg_bits(LMS7param(HBD_OVR_RXTSP), code) != 0
            || chip->Modify_SPI_Reg_bits(LMS7param(HBI_OVR_TXTSP), code) != 0)
            return "Modify_SPI_Reg_bits";
        // Side A's factors, the clock generator and the interface dividers
        // of the chip, which both sides share.
        getRFIC(sideA);
        const double request =
            vozodud::clockGeneratorSetting(plan.clockGenerator, chip->GetReferenceClk_SX(false))
                .request;
        if (chip->SetInterfaceFrequency(request, code, code) != 0)
            return "SetInterfaceFrequency";
        const double rxRate = chip->GetSampleRate(false, lime::LMS7002M::ChA);
        const double txRate = chip->GetSampleRate(true, lime::LMS7002M::ChA);
        if (connection->UpdateExternalDataRate(sideA, txRate, rxRate) != 0)
            return "UpdateExternalDataRate";
    }
    return "";
}

double vozodud_impl::applySampleRate(double rate)
{
    const vozodud::ClockPlan plan = vozodud::planClocks(rate);
    if (deviceRunsAt(plan))
        return plan.tspClock();
    const double previous = getSampleRate(uhd::RX_DIRECTION, 0);
    const vozodud::ClockPlan previousPlan = vozodud::planClocks(previous);

    // Carried across the change: the device time in seconds, and every
    // channel's DSP frequency (the NCO word counts in TSP clock cycles).
    const uhd::time_spec_t timeBefore = vozodud::ticksToTime(
        connection->GetHardwareTimestampRate(), connection->GetHardwareTimestamp());
    const auto hostBefore = std::chrono::steady_clock::now();
    std::vector<double> baseband;
    for (size_t channel = 0; channel < channelCount(); ++channel)
        for (const auto direction : directions)
            baseband.push_back(getFrequency(direction, channel, "BB"));

    const std::string failed = programRate(plan);
    const std::string restoreFailed = failed.empty() ? "" : programRate(previousPlan);

    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - hostBefore).count();
    connection->SetHardwareTimestamp(vozodud::timeToTicks(
        connection->GetHardwareTimestampRate(), timeBefore + uhd::time_spec_t(elapsed)));
    auto frequency = baseband.begin();
    for (size_t channel = 0; channel < channelCount(); ++channel)
        for (const auto direction : directions)
            if (const double value = *frequency++; value != 0.0)
                setFrequency(direction, channel, "BB", value);

    if (!failed.empty())
        throw uhd::runtime_error(vozodud::formatText(
            "Tamrix::setSampleRate(%g) -- %s failed; %s %g", rate, failed.c_str(),
            restoreFailed.empty() ? "the rate stays" : "could not even put back the rate",
            previous));
    return plan.tspClock();
}
