// The per-channel part of the property tree: the receive and transmit DSP
// chains and front ends of one channel, each property bound to the handler
// that serves it.

#include "device/vozodud_impl.hpp"

#include <uhd/property_tree.hpp>

#include <array>
#include <functional>
#include <list>

namespace {

// Builds one channel's branches of UHD's property tree, so that reads and writes by path reach
// this device object. Nodes with a publisher ask the device on every read, and nodes with a
// desired subscriber hand each write to it; the others just hold the value they were given. The
// bindings keep a bare pointer to the object, so the tree must not be used after it is gone. The
// chip and the path tables that setAntenna uses must be ready beforehand, since the last step for
// each front end writes through to them.
const uhd::fs_path mbPath = "/mboards/0";

constexpr std::array<uhd::direction_t, 2> directions = {uhd::RX_DIRECTION, uhd::TX_DIRECTION};

// Both filter lists need the same length: the conditional in initChannelTree that picks one of
// them compiles only while they share one array type.
constexpr std::array<const char*, 7> rxFilterNames = {
    "DEC_3", "FIR_1", "HB_1", "HB_2", "HB_3", "LPF_BB", "LPF_TIA"};
constexpr std::array<const char*, 7> txFilterNames = {
    "FIR_1", "HB_1", "HB_2", "HB_3", "INT_3", "LPF_BB", "LPF_SECONDARY"};

// Each name offered here must also be accepted by setAntenna, which throws on a name it does not
// know.
const std::vector<std::string>& antennaOptions(uhd::direction_t direction)
{
    static const std::vector<std::string> rxOptions{"TX/RX", "RX2"};
    static const std::vector<std::string> txOptions{"TX/RX"};
    return direction == uhd::RX_DIRECTION ? rxOptions : txOptions;
}

const std::list<std::string>& agcModes()
{
    static const std::list<std::string> modes{"slow", "fast"};
    return modes;
}

const char* prefixOf(uhd::direction_t direction)
{
    return direction == uhd::RX_DIRECTION ? "rx" : "tx";
}

} // namespace

void vozodud_impl::initChannelTree(size_t channel)
{
    using namespace std::placeholders;
    using std::bind;
    const std::string rf = "RF";
    const std::string bb = "BB";

    // ---- DSP chains ----
    for (const auto dir : directions) {
        // Receive on channel 1 gives /mboards/0/rx_dsps/1.
        const uhd::fs_path dsp = mbPath / (std::string(prefixOf(dir)) + "_dsps") / channel;
        _tree->create<uhd::meta_range_t>(dsp / "rate/range")
            .set_publisher(bind(&vozodud_impl::getSampleRateRange, this, dir, channel));
        _tree->create<double>(dsp / "rate/value")
            .set_publisher(bind(&vozodud_impl::getSampleRate, this, dir, channel))
            .add_desired_subscriber(bind(&vozodud_impl::setSampleRate, this, dir, channel, _1));
        // One pair of handlers serves both tuning stages: "BB" picks the DSP shift here, "RF" the
        // front end below. The binding copies the string, so the local may go out of scope.
        _tree->create<double>(dsp / "freq/value")
            .set_publisher(bind(&vozodud_impl::getFrequency, this, dir, channel, bb))
            .add_desired_subscriber(bind(&vozodud_impl::setFrequency, this, dir, channel, bb, _1));
        _tree->create<uhd::meta_range_t>(dsp / "freq/range")
            .set_publisher(bind(&vozodud_impl::getFrequencyRange, this, dir, channel, bb));
        if (dir == uhd::RX_DIRECTION)
            _tree->create<uhd::stream_cmd_t>(dsp / "stream_cmd")
                .add_desired_subscriber(bind(&vozodud_impl::setStreamCmd, this, channel, _1));
    }

    // ---- front ends ----
    for (const auto dir : directions) {
        const bool rx = dir == uhd::RX_DIRECTION;
        // Slot and front-end name come from the same calls as in getSubdevSpec; if the two
        // differed, UHD would look for the channel's front end on a path that does not exist.
        const uhd::fs_path fe = mbPath / "dboards" / dboardSlot(channel)
                                / (std::string(prefixOf(dir)) + "_frontends") / frontendName(channel);
        _tree->create<std::string>(fe / "name")
            .set(std::string("FE-") + (rx ? "RX" : "TX") + std::to_string(channel + 1));

        // The handler gets no channel, so the temperature nodes of all front ends share one
        // source.
        _tree->create<uhd::sensor_value_t>(fe / "sensors/temp")
            .set_publisher(bind(&vozodud_impl::getTempSensor, this));
        _tree->create<uhd::sensor_value_t>(fe / "sensors/lo_locked")
            .set_publisher(bind(&vozodud_impl::getLOLockedSensor, this, dir, channel));
        if (rx)
            _tree->create<uhd::sensor_value_t>(fe / "sensors/rssi")
                .set_publisher(bind(&vozodud_impl::getRSSISensor, this));

        _tree->create<uhd::meta_range_t>(fe / "gains/PGA/range")
            .set_publisher(bind(&vozodud_impl::getGainRange, this, dir, channel, std::string("Normal")));
        // Reads compute the gain from the chip's registers, so they can differ from what was
        // written: a receive request of 76 dB reads back as 70.
        _tree->create<double>(fe / "gains/PGA/value")
            .set_publisher(bind(&vozodud_impl::getGain, this, dir, channel))
            .add_desired_subscriber(bind(&vozodud_impl::setGain, this, dir, channel, _1));

        _tree->create<std::string>(fe / "connection").set("IQ");
        _tree->create<bool>(fe / "enabled").set(true);
        _tree->create<bool>(fe / "use_lo_offset").set(false);

        // A request is clipped to the published range before tuning: 42 MHz on transmit is tuned
        // to, and then read back as, 40 MHz.
        _tree->create<double>(fe / "bandwidth/value")
            .set_publisher(bind(&vozodud_impl::getBandwidth, this, dir, channel))
            .add_desired_subscriber(bind(&vozodud_impl::setBandwidth, this, dir, channel, _1));
        _tree->create<uhd::meta_range_t>(fe / "bandwidth/range")
            .set_publisher(bind(&vozodud_impl::getBandwidthRange, this, dir, channel));

        _tree->create<double>(fe / "freq/value")
            .set_publisher(bind(&vozodud_impl::getFrequency, this, dir, channel, rf))
            .add_desired_subscriber(bind(&vozodud_impl::setFrequency, this, dir, channel, rf, _1));
        _tree->create<uhd::meta_range_t>(fe / "freq/range")
            .set_publisher(bind(&vozodud_impl::getFrequencyRange, this, dir, channel, rf));

        if (rx) {
            _tree->create<bool>(fe / "dc_offset/enable")
                .set_publisher(bind(&vozodud_impl::getDCOffsetMode, this, uhd::RX_DIRECTION, channel))
                .add_desired_subscriber(
                    bind(&vozodud_impl::setDCOffsetMode, this, uhd::RX_DIRECTION, channel, _1));
            _tree->create<bool>(fe / "iq_balance/enable").set(true);
            _tree->create<bool>(fe / "gain/agc/enable").set(false);
            // Taking the first entry, "slow", keeps the default among the options offered.
            _tree->create<std::string>(fe / "gain/agc/mode/value").set(agcModes().front());
            _tree->create<std::list<std::string>>(fe / "gain/agc/mode/options").set(agcModes());
        }

        for (const char* filter : rx ? rxFilterNames : txFilterNames) {
            // Only the path tells the filters apart, as getFilter gives the same description for
            // every name.
            const std::string name = filter;
            _tree->create<uhd::filter_info_base::sptr>(fe / "filters" / name / "value")
                .set_publisher(bind(&vozodud_impl::getFilter, this, dir, channel, name))
                .add_desired_subscriber(bind(&vozodud_impl::setFilter, this, dir, channel, name, _1));
        }

        // The subscriber is attached before the default is written, so
        // building the tree already puts the default antenna path on the chip.
        _tree->create<std::vector<std::string>>(fe / "antenna/options").set(antennaOptions(dir));
        // With no publisher, reads return the stored name. Each accepted write, this default
        // included, also queues a calibration for the direction and channel.
        _tree->create<std::string>(fe / "antenna/value")
            .add_desired_subscriber(bind(&vozodud_impl::setAntenna, this, dir, channel, _1))
            .set(rx ? "RX2" : "TX/RX");
    }
}
