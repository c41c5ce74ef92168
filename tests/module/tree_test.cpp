// The property tree of a device made through UHD, read as UHD applications
// read it: through uhd::property_tree and through multi_usrp.

#include "tests/support/device_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <uhd/exception.hpp>
#include <uhd/types/filters.hpp>
#include <uhd/usrp/dboard_eeprom.hpp>
#include <uhd/usrp/mboard_eeprom.hpp>

#include <cmath>
#include <cstdio>
#include <list>
#include <numeric>

namespace {

using namespace vozodud_test;
using testing::ElementsAre;

const std::string mb = "/mboards/0";

class Tree : public DeviceFixture
{
protected:
    // One daughterboard slot per chip, one front end per chip side.
    static std::string slot(size_t channel) { return std::string(1, char('A' + channel / 2)); }
    // For example, direction rx and channel 3 give slot B (3 / 2 = 1) and side B (3 is odd):
    // /mboards/0/dboards/B/rx_frontends/B.
    static std::string frontend(const std::string& direction, size_t channel)
    {
        return mb + "/dboards/" + slot(channel) + "/" + direction + "_frontends/"
               + (channel % 2 ? "B" : "A");
    }
    // T must be the very type the property was created with, since UHD throws on a mismatch as
    // well as on a missing path. Every read through this helper therefore checks the type too.
    template <typename T>
    T get(const std::string& path) const
    {
        return tree->access<T>(path).get();
    }
};

TEST_P(Tree, MotherboardReadsAsAB210)
{
    EXPECT_EQ(get<std::string>("/name"), "B-Series Device");
    // The name must be a plain value, with no second name node nested below it.
    EXPECT_FALSE(tree->exists(mb + "/name/name"));
    struct Case
    {
        const char* path;
        const char* value;
    };
    const Case strings[] = {
        {"name", "B210"},
        {"codename", "Sasquatch"},
        {"rx_codecs/A/name", "B210 RX dual ADC"},
        {"tx_codecs/A/name", "B210 TX dual DAC"},
        {"clock_source/value", "internal"},
        {"time_source/value", "internal"},
    };
    // The left side is a std::string, so the texts are compared and not the pointers in the table.
    for (const auto& c : strings)
        EXPECT_EQ(get<std::string>(mb + "/" + c.path), c.value) << c.path;
    EXPECT_EQ(get<double>(mb + "/link_max_rate"), 500e6);
    EXPECT_THAT(get<std::vector<std::string>>(mb + "/time_source/options"),
        ElementsAre("none", "internal", "external"));
    EXPECT_THAT(get<std::vector<std::string>>(mb + "/clock_source/options"),
        ElementsAre("internal", "external"));

    // The board's own versions; the serial number's low half only, in
    // upper-case hexadecimal without leading zeros.
    const auto info = board().deviceInfo();
    EXPECT_EQ(get<std::string>(mb + "/fw_version"), info.firmwareVersion);
    // Version and revision are joined by a dot: version 2 with revision 7 would read 2.7.
    EXPECT_EQ(get<std::string>(mb + "/fpga_version"), info.gatewareVersion + "." + info.gatewareRevision);
    const auto eeprom = get<uhd::usrp::mboard_eeprom_t>(mb + "/eeprom");
    // ElementsAre fixes the order of the keys as well as their number, so an added or moved key
    // fails here.
    EXPECT_THAT(eeprom.keys(), ElementsAre("revision", "product", "serial"));
    EXPECT_EQ(eeprom["revision"], info.hardwareVersion);
    EXPECT_EQ(eeprom["product"], "2");
    // Eight hexadecimal digits and the terminator are the most that 32 bits need, so 16 bytes
    // cannot overflow.
    char lowHalf[16];
    // The mask drops the upper 32 bits, and %X without a width adds no zeros: a serial number of
    // 0x1200000ABC gives ABC.
    std::snprintf(lowHalf, sizeof lowHalf, "%X", static_cast<unsigned>(board().serialNumber() & 0xFFFFFFFFu));
    EXPECT_EQ(eeprom["serial"], lowHalf);
    // Rejects an empty string and a leading zero. It also needs a virtual board whose low half is
    // not zero, because that would print as a single 0.
    EXPECT_THAT(eeprom["serial"], testing::MatchesRegex("[1-9A-F][0-9A-F]*"));
    // The same serial number must reach an application that asks multi_usrp and never opens the
    // tree.
    EXPECT_EQ(usrp->get_usrp_rx_info(0)["mboard_serial"], eeprom["serial"]);
    EXPECT_EQ(usrp->get_mboard_name(), "B210");
}

TEST_P(Tree, ChannelMappingCoversEveryChannel)
{
    std::vector<size_t> channels(channelCount());
    // Channel and DSP numbers are the same, so four channels must map to 0, 1, 2, 3.
    std::iota(channels.begin(), channels.end(), size_t{0});
    EXPECT_EQ(get<std::vector<size_t>>(mb + "/rx_chan_dsp_mapping"), channels);
    EXPECT_EQ(get<std::vector<size_t>>(mb + "/tx_chan_dsp_mapping"), channels);
    EXPECT_EQ(get<uhd::usrp::subdev_spec_t>(mb + "/rx_subdev_spec").size(), channelCount());
    EXPECT_EQ(get<uhd::usrp::subdev_spec_t>(mb + "/tx_subdev_spec").size(), channelCount());

    // These stop the test on a wrong count, because the loop below asks multi_usrp for every
    // channel by index.
    ASSERT_EQ(usrp->get_rx_num_channels(), channelCount());
    ASSERT_EQ(usrp->get_tx_num_channels(), channelCount());
    for (size_t channel = 0; channel < channelCount(); ++channel) {
        // Front ends are named from one while channels count from zero: channel 0 is FE-RX1 and
        // FE-TX1.
        const std::string label = std::to_string(channel + 1);
        EXPECT_EQ(usrp->get_rx_subdev_name(channel), "FE-RX" + label);
        EXPECT_EQ(usrp->get_tx_subdev_name(channel), "FE-TX" + label);
        EXPECT_EQ(usrp->get_rx_antenna(channel), "RX2");
        EXPECT_EQ(usrp->get_tx_antenna(channel), "TX/RX");
    }
}

TEST_P(Tree, FrontEndsAndDspChainsOfEveryChannel)
{
    for (size_t channel = 0; channel < channelCount(); ++channel) {
        // Adds the channel to every failure message below, which would otherwise look alike for
        // all channels.
        SCOPED_TRACE("channel " + std::to_string(channel));
        const std::string label = std::to_string(channel + 1);
        const std::string rx = frontend("rx", channel);
        const std::string tx = frontend("tx", channel);
        EXPECT_EQ(get<std::string>(rx + "/name"), "FE-RX" + label);
        EXPECT_EQ(get<std::string>(tx + "/name"), "FE-TX" + label);
        for (const auto& fe : {rx, tx}) {
            EXPECT_EQ(get<std::string>(fe + "/connection"), "IQ");
            EXPECT_TRUE(get<bool>(fe + "/enabled"));
            EXPECT_FALSE(get<bool>(fe + "/use_lo_offset"));
        }
        EXPECT_THAT(get<std::vector<std::string>>(rx + "/antenna/options"), ElementsAre("TX/RX", "RX2"));
        EXPECT_THAT(get<std::vector<std::string>>(tx + "/antenna/options"), ElementsAre("TX/RX"));
        EXPECT_EQ(get<std::string>(rx + "/antenna/value"), "RX2");
        EXPECT_EQ(get<std::string>(tx + "/antenna/value"), "TX/RX");
        EXPECT_TRUE(get<bool>(rx + "/iq_balance/enable"));
        EXPECT_TRUE(get<bool>(rx + "/dc_offset/enable"));
        EXPECT_FALSE(get<bool>(rx + "/gain/agc/enable"));
        EXPECT_EQ(get<std::string>(rx + "/gain/agc/mode/value"), "slow");
        EXPECT_THAT(get<std::list<std::string>>(rx + "/gain/agc/mode/options"), ElementsAre("slow", "fast"));
        // The order is checked along with the names. Only the receive side has rssi.
        EXPECT_THAT(tree->list(rx + "/sensors"), ElementsAre("temp", "lo_locked", "rssi"));
        EXPECT_THAT(tree->list(tx + "/sensors"), ElementsAre("temp", "lo_locked"));
        // These nodes must be missing altogether on the transmit side, not merely switched off.
        for (const char* rxOnly : {"dc_offset", "iq_balance", "gain"})
            EXPECT_FALSE(tree->exists(tx + "/" + rxOnly)) << rxOnly;
        // The two chains differ in DEC_3 against INT_3 and in the second analog filter, LPF_TIA
        // against LPF_SECONDARY.
        EXPECT_THAT(tree->list(rx + "/filters"),
            ElementsAre("DEC_3", "FIR_1", "HB_1", "HB_2", "HB_3", "LPF_BB", "LPF_TIA"));
        EXPECT_THAT(tree->list(tx + "/filters"),
            ElementsAre("FIR_1", "HB_1", "HB_2", "HB_3", "INT_3", "LPF_BB", "LPF_SECONDARY"));
        // The type UHD 4.3's get_rx_filter asks for; a wrong one throws here.
        EXPECT_NO_THROW(tree->access<uhd::filter_info_base::sptr>(rx + "/filters/LPF_TIA/value"));
        // Only access is called, without get: that checks the path and the type but does not read
        // the filter's value.
        EXPECT_NO_THROW(tree->access<uhd::filter_info_base::sptr>(tx + "/filters/LPF_BB/value"));

        const std::string n = std::to_string(channel);
        EXPECT_TRUE(tree->exists(mb + "/rx_dsps/" + n + "/stream_cmd"));
        EXPECT_FALSE(tree->exists(mb + "/tx_dsps/" + n + "/stream_cmd"));
        // The command can be written but not read: the node exists, yet asking for its value
        // throws.
        EXPECT_THROW(get<uhd::stream_cmd_t>(mb + "/rx_dsps/" + n + "/stream_cmd"), uhd::runtime_error);
    }
    // Daughterboard and codec slots exist once per chip, so one channel of each pair is enough.
    for (size_t channel = 0; channel < channelCount(); channel += 2) {
        for (const char* eeprom : {"rx_eeprom", "tx_eeprom", "gdb_eeprom"})
            EXPECT_NO_THROW(get<uhd::usrp::dboard_eeprom_t>(mb + "/dboards/" + slot(channel) + "/" + eeprom))
                << eeprom;
        EXPECT_TRUE(tree->exists(mb + "/rx_codecs/" + slot(channel) + "/gains"));
        EXPECT_TRUE(tree->exists(mb + "/tx_codecs/" + slot(channel) + "/gains"));
    }
}

// With the common clock planning, a written tick rate is stored and the
// running rate stays; without it the rate moves to the nearest division.
TEST_P(Tree, TickRateIsStoredAndDividesTheRatesWithoutCommonClock)
{
    EXPECT_EQ(usrp->get_master_clock_rate(), 80e6);
    // Kept as read, so that the comparison after the write can be exact: the running rate must not
    // move at all, not even by rounding.
    const double rxRate = usrp->get_rx_rate(0);
    tree->access<double>(mb + "/tick_rate").set(40e6);
    EXPECT_EQ(get<double>(mb + "/tick_rate"), 40e6);
    EXPECT_EQ(usrp->get_rx_rate(0), rxRate);

    // Has to come before the next write; while the flag is still on, 30e6 would only be stored, as
    // 40e6 was.
    tree->access<bool>(mb + "/auto_tick_rate").set(false);
    tree->access<double>(mb + "/tick_rate").set(30e6);
    EXPECT_EQ(get<double>(mb + "/tick_rate"), 30e6);
    EXPECT_NEAR(usrp->get_rx_rate(0), 10e6, 1.0); // 30 MHz / 3

    const auto range = usrp->get_master_clock_rate_range();
    // The lower end depends on the board: the one with two chips starts at 2.5 MHz instead of 100
    // kHz. The upper end is the same for both.
    EXPECT_EQ(range.start(), kind() == vozodud_test::BoardKind::twoChip ? 2.5e6 : 1e5);
    EXPECT_EQ(range.stop(), 640e6);
}

TEST_P(Tree, AutoTickRateSwitchesCommonClockPlanning)
{
    // On, one range of every rate; off, the divisions of the tick rate.
    const std::string range = mb + "/rx_dsps/0/rate/range";
    EXPECT_EQ(get<uhd::meta_range_t>(range).size(), 1u);
    tree->access<bool>(mb + "/auto_tick_rate").set(false);
    const size_t divisions = get<uhd::meta_range_t>(range).size();
    // 80 MHz over 2, 3, ... down to the lowest rate; 80 MHz itself is above the range.
    EXPECT_EQ(divisions, size_t(std::lround(80e6 / get<uhd::meta_range_t>(range).start())) - 1);
    // Switching back must restore the single range, so the flag works in both directions on a live
    // device.
    tree->access<bool>(mb + "/auto_tick_rate").set(true);
    EXPECT_EQ(get<uhd::meta_range_t>(range).size(), 1u);
}

TEST_P(Tree, GpioAttributesWorkThroughMultiUsrp)
{
    EXPECT_THAT(usrp->get_gpio_banks(0), testing::Contains("FP0"));
    // One source string for each of the 32 pins.
    EXPECT_EQ(get<std::vector<std::string>>(mb + "/gpio/FP0/SRC"),
        std::vector<std::string>(32, "RADIO_0/0"));
    // The last argument is the mask of pins to change: pins 0 to 3 become outputs, pins 4 to 7
    // inputs, and the rest keep their direction.
    usrp->set_gpio_attr("FP0", "DDR", 0x0F, 0xFF);
    EXPECT_EQ(usrp->get_gpio_attr("FP0", "DDR"), 0x0Fu);
    // CTRL's bit meaning is UHD's own mapping of the pin strings; what
    // matters here is that the strings it asks for are there.
    EXPECT_NO_THROW(usrp->set_gpio_attr("FP0", "CTRL", 0x3, 0x3));
    EXPECT_NO_THROW(usrp->get_gpio_attr("FP0", "CTRL"));
    usrp->set_gpio_attr("FP0", "OUT", 0xA5, 0xFF);
    // OUT reads back whole, including pins 5 and 7, which the direction set above leaves as
    // inputs. It is the stored value, not the level on the pins.
    EXPECT_EQ(usrp->get_gpio_attr("FP0", "OUT"), 0xA5u);
    EXPECT_EQ(usrp->get_gpio_attr("FP0", "READBACK"), 0u);
}

TEST_P(Tree, GpioReadbackIsWhatTheOutputsDrive)
{
    // UHD's CTRL bit 1 puts a pin under ATR control, 0 under OUT.
    struct PinCase
    {
        uint32_t ctrl, ddr, out, atrIdle, readback;
    };
    // Each readback is the ATR value on the CTRL pins and OUT on the others, cut down to the DDR
    // pins. In the last row ATR gives 0x01 & 0x03 = 0x01, OUT gives 0x10 outside 0x03, and both
    // lie within 0x1F: 0x11.
    const PinCase cases[] = {
        {0x00, 0x00, 0xFF, 0x00, 0x00}, // inputs read 0 whatever OUT says
        {0x00, 0x0F, 0xA5, 0x00, 0x05}, // outputs read OUT
        {0x0F, 0x0F, 0xFF, 0x0A, 0x0A}, // ATR pins read the idle state's value
        {0x03, 0x1F, 0x10, 0x01, 0x11}, // mixed, as UHD's gpio example sets them
    };
    for (const PinCase& c : cases) {
        // The four expected readbacks differ, so this number alone tells which row failed.
        SCOPED_TRACE(c.readback);
        // The rows share one device, so each of them writes all five attributes over the full low
        // byte; nothing of the row before shows through.
        usrp->set_gpio_attr("FP0", "CTRL", c.ctrl, 0xFF);
        usrp->set_gpio_attr("FP0", "DDR", c.ddr, 0xFF);
        usrp->set_gpio_attr("FP0", "OUT", c.out, 0xFF);
        usrp->set_gpio_attr("FP0", "ATR_0X", c.atrIdle, 0xFF);
        // Chosen to differ from the idle value: if the readback used the receive state, the third
        // row would give 0x40 & 0x0F = 0 instead of 0x0A.
        usrp->set_gpio_attr("FP0", "ATR_RX", 0x40, 0xFF);
        EXPECT_EQ(usrp->get_gpio_attr("FP0", "READBACK") & 0xFF, c.readback);
    }
}

TEST_P(Tree, OnlyTheOfferedSourcesAreAccepted)
{
    struct SourceCase
    {
        bool clock; // else the time source
        const char* value;
        const char* error; // null: accepted and read back
    };
    // Names must match exactly, so Internal with a capital is refused. The message repeats the
    // value in parentheses, which stay empty for the empty name.
    const SourceCase cases[] = {
        {true, "internal", nullptr},
        {true, "external", nullptr},
        {true, "gpsdo", "Tamrix::setClockSource(gpsdo) Invalid option chosen for: clock source"},
        {true, "bogus", "Tamrix::setClockSource(bogus) Invalid option chosen for: clock source"},
        {true, "", "Tamrix::setClockSource() Invalid option chosen for: clock source"},
        {false, "none", nullptr},
        {false, "internal", nullptr},
        {false, "external", nullptr},
        {false, "gpsdo", "Tamrix::setTimeSource(gpsdo) Invalid option chosen for: time source"},
        {false, "Internal", "Tamrix::setTimeSource(Internal) Invalid option chosen for: time source"},
    };
    for (const SourceCase& c : cases) {
        SCOPED_TRACE(std::string(c.clock ? "clock " : "time ") + c.value);
        const auto set = [&] {
            c.clock ? usrp->set_clock_source(c.value) : usrp->set_time_source(c.value);
        };
        // Hides the fixture's get inside the loop; here it reads the source that the case is
        // about.
        const auto get = [&] { return c.clock ? usrp->get_clock_source(0) : usrp->get_time_source(0); };
        if (!c.error) {
            set();
            EXPECT_EQ(get(), c.value);
            continue;
        }
        // The rows run in order on one device, so the refused ones find external in place, left by
        // the last accepted row. Since the start value is internal, a refusal that fell back to it
        // would show as well.
        const std::string before = get();
        try {
            set();
            ADD_FAILURE() << "accepted";
        } catch (const uhd::runtime_error& e) {
            // Searched for rather than compared, because UHD puts the kind of error in front of
            // the text.
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        EXPECT_EQ(get(), before) << "a refused source was stored";
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, Tree, testing::Values(BoardKind::oneChip, BoardKind::twoChip),
    boardKindName);

} // namespace
