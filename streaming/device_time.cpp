/*
 * Serves the device's named times and turns time specs into the board's ticks and back. A read
 * takes the raw counter through emulatedPps, so it already shows a load whose pulse has come. A
 * "NOW" write sets the counter at once, while a "PPS" write is armed in emulatedPps and queued in
 * timedCommands, which leads to loadAtPulse. "CMD" only passes the time to timedCommands.
 */
#include "device/vozodud_impl.hpp"
#include "streaming/device_time.hpp"

#include "device/messages.hpp"

#include <uhd/exception.hpp>

#include <cmath>

namespace vozodud {

uint64_t timeToTicks(lime_compat::Connection& connection, const uhd::time_spec_t& time)
{
    return timeToTicks(connection.GetHardwareTimestampRate(), time);
}

uhd::time_spec_t ticksToTime(lime_compat::Connection& connection, uint64_t ticks)
{
    return ticksToTime(connection.GetHardwareTimestampRate(), ticks);
}

} // namespace vozodud

namespace {

// A time the counter cannot hold would wrap into another time, or into one
// of the other sign: refuse it rather than set something else.
void checkSettable(const std::string& name, const uhd::time_spec_t& time, double rate)
{
    const double seconds = time.get_real_secs();
    if (!std::isfinite(seconds))
        throw uhd::value_error(vozodud::formatText(
            "Tamrix::setTime(%s, %g) not a time", name.c_str(), seconds));
    // The ticks travel as a signed 64-bit count.
    const double limit = std::ldexp(1.0, 63) / rate;
    // An unusable rate turns every time into tick 0, so there is no range to check. At 30.72 MS/s
    // the limit is about 3.0e11 s.
    if (vozodud::usableTickRate(rate) && std::abs(seconds) >= limit)
        throw uhd::value_error(vozodud::formatText(
            "Tamrix::setTime(%s, %g) beyond the time counter: %g s at %g MS/s", name.c_str(),
            seconds, limit, rate / 1e6));
}

} // namespace

uhd::time_spec_t vozodud_impl::getTime(const std::string& name)
{
    const uhd::time_spec_t deviceNow = emulatedPps.read([this] { return counterTime(); });
    if (name == "NOW")
        return deviceNow;
    if (name == "PPS")
        return vozodud::EmulatedPps::lastPulse(deviceNow);
    return uhd::time_spec_t(0.0);
}

void vozodud_impl::setTime(const std::string& name, const uhd::time_spec_t& time)
{
    if (name == "CMD") {
        timedCommands.setCommandTime(time);
        return;
    }
    if (name != "NOW" && name != "PPS")
        return;
    const double rate = connection->GetHardwareTimestampRate();
    // Checked before anything is armed, so a bad time throws to the caller and not later at the
    // pulse.
    checkSettable(name, time, rate);
    if (name == "NOW") {
        connection->SetHardwareTimestamp(vozodud::timeToTicks(rate, time));
        return;
    }
    // Written at 12.3 s, a time of 100 s goes with pulse 13; carried out at 13.002 s, it sets
    // 100.002 s.
    const vozodud::EmulatedPps::Load load{vozodud::EmulatedPps::nextPulse(getTime("NOW")), time};
    const uint64_t arming = emulatedPps.arm(load);
    timedCommands.at(load.pulse, [this, arming] { loadAtPulse(arming); });
}

void vozodud_impl::loadAtPulse(uint64_t arming)
{
    // carryOut holds the mutex of emulatedPps while it calls both functions, so they must use the
    // raw counter: getTime would lock it again.
    emulatedPps.carryOut(arming, [this] { return counterTime(); }, [this](const uhd::time_spec_t& time) {
        connection->SetHardwareTimestamp(vozodud::timeToTicks(*connection, time));
    });
}

uhd::time_spec_t vozodud_impl::counterTime()
{
    return vozodud::ticksToTime(*connection, connection->GetHardwareTimestamp());
}
