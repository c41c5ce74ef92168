// Sensors. The temperature and the internal clock chain's lock are those of
// the first chip, whichever front end asks; the LO and RSSI sensors are
// constants.

#include "device/vozodud_impl.hpp"

uhd::sensor_value_t vozodud_impl::getTempSensor()
{
    // The measurement drives the chip's ADC through its registers: it must
    // not interleave with a handler working on the same chip.
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    return uhd::sensor_value_t("temp", rfics.at(0)->GetTemperature(), "C", "%f");
}

uhd::sensor_value_t vozodud_impl::getLOLockedSensor(uhd::direction_t, size_t)
{
    return uhd::sensor_value_t("LO", true, "locked", "unlocked");
}

uhd::sensor_value_t vozodud_impl::getRSSISensor()
{
    return uhd::sensor_value_t("RSSI", 0, "dB", "%d");
}

// Locked to the clock source in use, as a B210's reference PLL reads: with
// "external" it is the external reference's lock, which reads unlocked with
// nothing at the board's REF input, though the board runs on.
uhd::sensor_value_t vozodud_impl::getRefLockedSensor()
{
    const bool external = _tree->access<std::string>("/mboards/0/clock_source/value").get() == "external";
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    const bool locked = external ? connection->ExternalReferenceLocked() : rfics.at(0)->GetCGENLocked();
    return uhd::sensor_value_t("Ref", locked, "locked", "unlocked");
}
