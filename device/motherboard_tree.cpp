// The motherboard part of the property tree: what makes the board read as a
// B210, the clock and time sources, the front-panel GPIO bank and the
// daughterboard slots. Built in three steps of the construction.

#include "device/messages.hpp"
#include "device/vozodud_impl.hpp"

#include <uhd/property_tree.hpp>
#include <uhd/usrp/dboard_eeprom.hpp>
#include <uhd/usrp/mboard_eeprom.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

namespace {

const uhd::fs_path mbPath = "/mboards/0";

// The B210's front-panel GPIO bank: 32 pins, all plain inputs of radio 0.
constexpr size_t gpioPinCount = 32;

const std::vector<std::string>& timeSourceOptions()
{
    static const std::vector<std::string> options{"none", "internal", "external"};
    return options;
}

const std::vector<std::string>& clockSourceOptions()
{
    static const std::vector<std::string> options{"internal", "external"};
    return options;
}

// A B210 refuses a source it does not offer, in its own words; the name of
// the setter and the value say which write it was.
void checkSource(const char* setter, const char* what, const std::vector<std::string>& options,
    const std::string& source)
{
    if (std::find(options.begin(), options.end(), source) == options.end())
        throw uhd::runtime_error(vozodud::formatText(
            "Tamrix::%s(%s) Invalid option chosen for: %s", setter, source.c_str(), what));
}

uhd::usrp::mboard_eeprom_t identityRecord(const lime_compat::DeviceInfo& info)
{
    uhd::usrp::mboard_eeprom_t eeprom;
    eeprom["revision"] = info.hardwareVersion;
    eeprom["product"] = "2";
    // The low 32 bits in upper-case hex without leading zeros: 0x100000ABC becomes "ABC". The cast
    // gives %X the unsigned int it expects.
    eeprom["serial"] = vozodud::formatText("%X", static_cast<unsigned>(info.boardSerialNumber & 0xFFFFFFFFu));
    return eeprom;
}

// Slots of the daughterboards that the channels occupy, in channel order.
std::vector<std::string> dboardSlots(size_t channels)
{
    // Two channels share a slot, so the loop visits the even ones: four channels give the slots of
    // channels 0 and 2.
    std::vector<std::string> slots;
    for (size_t channel = 0; channel < channels; channel += 2)
        slots.push_back(vozodud_impl::dboardSlot(channel));
    return slots;
}

} // namespace

// First step, run before any chip is started. The constructor must have set lowestRate already,
// since the tick rate range is built from it. The handlers are bound to this object, so the tree's
// properties must not be used after it is gone.
void vozodud_impl::initMotherboardTree(const lime_compat::DeviceInfo& info)
{
    using namespace std::placeholders;
    // Two channels per chip, counted from the device info because the constructor fills rfics only
    // after this step.
    const size_t channels = 2 * info.addrsLMS7002M.size();

    // ---- identity ----
    _tree->create<uhd::usrp::mboard_eeprom_t>(mbPath / "eeprom").set(identityRecord(info));
    _tree->create<std::string>(mbPath / "fw_version").set(info.firmwareVersion);
    _tree->create<std::string>(mbPath / "fpga_version")
        .set(vozodud::formatText("%s.%s", info.gatewareVersion.c_str(), info.gatewareRevision.c_str()));
    _tree->create<double>(mbPath / "link_max_rate").set(500e6);
    _tree->create<std::string>("/name").set("B-Series Device");
    _tree->create<std::string>(mbPath / "name").set("B210");
    _tree->create<std::string>(mbPath / "codename").set("Sasquatch");

    // ---- codecs, one pair per daughterboard slot ----
    for (const auto& slot : dboardSlots(channels)) {
        _tree->create<std::string>(mbPath / "rx_codecs" / slot / "name").set("B210 RX dual ADC");
        _tree->create<int>(mbPath / "rx_codecs" / slot / "gains");
        _tree->create<std::string>(mbPath / "tx_codecs" / slot / "name").set("B210 TX dual DAC");
        _tree->create<int>(mbPath / "tx_codecs" / slot / "gains");
    }

    // ---- clock and command time ----
    _tree->create<double>(mbPath / "tick_rate")
        .set_publisher(std::bind(&vozodud_impl::getTickRate, this))
        .add_desired_subscriber(std::bind(&vozodud_impl::setTickRate, this, _1));
    // Set once, with the same bounds that checkMasterClockRate enforces in setTickRate.
    _tree->create<uhd::meta_range_t>(mbPath / "tick_rate/range")
        .set(uhd::meta_range_t(lowestRate, vozodud::highestMasterClock));
    _tree->create<uhd::time_spec_t>(mbPath / "time/cmd")
        .add_desired_subscriber(std::bind(&vozodud_impl::setTime, this, "CMD", _1));
    // The false is stored before the subscriber is attached, so creating the property does not
    // call setAutoTickRate. The real choice is written in setMotherboardFinalValues.
    _tree->create<bool>(mbPath / "auto_tick_rate")
        .set(false)
        .add_desired_subscriber(std::bind(&vozodud_impl::setAutoTickRate, this, _1));
    _tree->create<uhd::sensor_value_t>(mbPath / "sensors/ref_locked")
        .set_publisher(std::bind(&vozodud_impl::getRefLockedSensor, this));

    // ---- frontend mapping ----
    std::vector<size_t> dspMapping(channels);
    // Channel n maps to DSP n: four channels give 0, 1, 2, 3.
    std::iota(dspMapping.begin(), dspMapping.end(), size_t{0});
    _tree->create<std::vector<size_t>>(mbPath / "rx_chan_dsp_mapping").set(dspMapping);
    _tree->create<std::vector<size_t>>(mbPath / "tx_chan_dsp_mapping").set(dspMapping);
    rxPathSelect.assign(channels, 0);
    // As with auto_tick_rate, the empty specification goes in before the subscriber, so
    // setSubdevSpec first runs with the full one from setMotherboardFinalValues. Reads come from
    // getSubdevSpec, not from the stored value.
    _tree->create<uhd::usrp::subdev_spec_t>(mbPath / "rx_subdev_spec")
        .set_publisher(std::bind(&vozodud_impl::getSubdevSpec, this, uhd::RX_DIRECTION))
        .set(uhd::usrp::subdev_spec_t())
        .add_desired_subscriber(std::bind(&vozodud_impl::setSubdevSpec, this, uhd::RX_DIRECTION, _1));
    txBandSelect.assign(channels, 0);
    _tree->create<uhd::usrp::subdev_spec_t>(mbPath / "tx_subdev_spec")
        .set_publisher(std::bind(&vozodud_impl::getSubdevSpec, this, uhd::TX_DIRECTION))
        .set(uhd::usrp::subdev_spec_t())
        .add_desired_subscriber(std::bind(&vozodud_impl::setSubdevSpec, this, uhd::TX_DIRECTION, _1));
}

// Second step, run once the chips are in place and the initial radio settings are made, so
// channelCount() can be used here.
void vozodud_impl::initMotherboardTimeAndSources()
{
    using namespace std::placeholders;

    // ---- time ----
    _tree->create<uhd::time_spec_t>(mbPath / "time/now")
        .set_publisher(std::bind(&vozodud_impl::getTime, this, "NOW"))
        .add_desired_subscriber(std::bind(&vozodud_impl::setTime, this, "NOW", _1));
    _tree->create<uhd::time_spec_t>(mbPath / "time/pps")
        .set_publisher(std::bind(&vozodud_impl::getTime, this, "PPS"))
        .add_desired_subscriber(std::bind(&vozodud_impl::setTime, this, "PPS", _1));

    // ---- clock and time sources ----
    _tree->create<std::vector<std::string>>(mbPath / "time_source/options").set(timeSourceOptions());
    _tree->create<std::string>(mbPath / "time_source/value")
        .add_desired_subscriber(std::bind(checkSource, "setTimeSource", "time source", timeSourceOptions(), _1));
    _tree->create<std::vector<std::string>>(mbPath / "clock_source/options").set(clockSourceOptions());
    // The subscriber only checks the name. The choice itself lives in the tree, where
    // getRefLockedSensor reads it to decide which lock to report. The bind keeps its own copy of
    // the options.
    _tree->create<std::string>(mbPath / "clock_source/value")
        .add_desired_subscriber(std::bind(checkSource, "setClockSource", "clock source", clockSourceOptions(), _1));

    // ---- front-panel GPIO ----
    const uhd::fs_path gpio = mbPath / "gpio/FP0";
    // The three lists hold one entry per pin, the index being the pin number. With every pin an
    // input, getGpioReadback returns 0 until DDR names some pin "OUTPUT".
    _tree->create<std::vector<std::string>>(gpio / "CTRL").set(std::vector<std::string>(gpioPinCount, "GPIO"));
    _tree->create<std::vector<std::string>>(gpio / "DDR").set(std::vector<std::string>(gpioPinCount, "INPUT"));
    _tree->create<std::vector<std::string>>(gpio / "SRC").set(std::vector<std::string>(gpioPinCount, "RADIO_0/0"));
    // The four ATR names must match what radioState returns, because getGpioReadback uses that
    // string as the path to read.
    for (const char* attribute : {"OUT", "ATR_0X", "ATR_RX", "ATR_TX", "ATR_XX"})
        _tree->create<uint32_t>(gpio / attribute).set(0);
    // Computed at each read: with pin 3 as the only output and under ATR control, ATR_RX at 8
    // reads back 8 while channel 0 only receives, and 0 when idle if ATR_0X is 0.
    _tree->create<uint32_t>(gpio / "READBACK").set_publisher(std::bind(&vozodud_impl::getGpioReadback, this));

    // ---- daughterboard eeproms ----
    for (const auto& slot : dboardSlots(channelCount())) {
        const uhd::fs_path dboard = mbPath / "dboards" / slot;
        _tree->create<uhd::usrp::dboard_eeprom_t>(dboard / "rx_eeprom").set(uhd::usrp::dboard_eeprom_t());
        _tree->create<uhd::usrp::dboard_eeprom_t>(dboard / "tx_eeprom").set(uhd::usrp::dboard_eeprom_t());
        _tree->create<uhd::usrp::dboard_eeprom_t>(dboard / "gdb_eeprom").set(uhd::usrp::dboard_eeprom_t());
    }
}

// Third step: these writes go through the subscribers attached earlier, so each runs its handler
// as an application's write would.
void vozodud_impl::setMotherboardFinalValues(const uhd::device_addr_t& address)
{
    _tree->access<double>(mbPath / "tick_rate").set(masterClockRate);

    // Every channel on its daughterboard's subdevice "A": the LNAL input and
    // transmit band 1.
    uhd::usrp::subdev_spec_t spec;
    for (size_t channel = 0; channel < channelCount(); ++channel)
        spec.push_back(uhd::usrp::subdev_spec_pair_t(dboardSlot(channel), "A"));
    _tree->access<uhd::usrp::subdev_spec_t>(mbPath / "rx_subdev_spec").set(spec);
    _tree->access<uhd::usrp::subdev_spec_t>(mbPath / "tx_subdev_spec").set(spec);

    // These give both sources their first value; getRefLockedSensor needs one to read.
    _tree->access<std::string>(mbPath / "clock_source/value").set("internal");
    _tree->access<std::string>(mbPath / "time_source/value").set("internal");

    // Only the presence of the key counts. A master clock named in the address turns the
    // common-clock mode off, so rates stay integer divisions of that clock; otherwise any rate in
    // range is made as asked.
    _tree->access<bool>(mbPath / "auto_tick_rate").set(!address.has_key("master_clock_rate"));
}

double vozodud_impl::getTickRate()
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    // The stored figure, not a reading from a chip; in common-clock mode setSampleRate replaces it
    // with the clock behind the latest rate.
    return masterClockRate;
}

void vozodud_impl::setTickRate(double rate)
{
    // Checked before anything is stored, so a refused rate leaves the old clock in force.
    vozodud::checkMasterClockRate(rate, lowestRate);
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    masterClockRate = rate;
    // With the mode off, the running rate must again be a division of the clock: going from 80 to
    // 50 MHz at 20 MS/s leaves 25 or 16.67 MS/s, and the nearer, 16.67, is applied. With it on,
    // the rate stays and only the stored figure changes.
    if (!autoTickRate)
        keepRateOnMasterClock();
}

void vozodud_impl::setAutoTickRate(bool value)
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    // Only the flag changes; the running rate stays until a later setSampleRate or setTickRate
    // acts on it. getSampleRateRange switches at once between one continuous range and the list of
    // divisions.
    autoTickRate = value;
}
