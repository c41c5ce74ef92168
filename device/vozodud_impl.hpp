#pragma once
// The UHD device of one opened board: a two-channel B210 to every UHD
// application, one LMS7002M per channel pair underneath. Its member functions
// are spread over device/, channels/ and streaming/ by concern; this header
// declares them all.

#include "channels/rate_plan.hpp"
#include "device/timed_commands.hpp"
#include "limesuite_compat/connection.hpp"
#include "streaming/device_time.hpp"
#include "streaming/emulated_pps.hpp"

#include <uhd/device.hpp>
#include <uhd/stream.hpp>
#include <uhd/types/device_addr.hpp>
#include <uhd/types/direction.hpp>
#include <uhd/types/filters.hpp>
#include <uhd/types/ranges.hpp>
#include <uhd/types/sensors.hpp>
#include <uhd/types/stream_cmd.hpp>
#include <uhd/types/time_spec.hpp>
#include <uhd/usrp/subdev_spec.hpp>

#include <ConnectionHandle.h>
#include <LMS7002M.h>

#include <complex>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

class LimeRxStream;
class LimeTxStream;

class vozodud_impl : public uhd::device
{
public:
    vozodud_impl(const lime::ConnectionHandle& handle, const uhd::device_addr_t& address);
    ~vozodud_impl() override;

    // streaming/stream_creation.cpp
    uhd::rx_streamer::sptr get_rx_stream(const uhd::stream_args_t& args) override;
    uhd::tx_streamer::sptr get_tx_stream(const uhd::stream_args_t& args) override;
    // streaming/async_messages.cpp
    bool recv_async_msg(uhd::async_metadata_t& metadata, double timeout = 0.1) override;

    // device/vozodud_impl.cpp: the chip serving a channel, its side made active.
    lime::LMS7002M* getRFIC(size_t channel);
    // Where a channel's front ends sit in the tree, in UHD's manner: one
    // daughterboard slot per chip ("A" for channels 0 and 1, "B" for 2 and 3),
    // front end "A" for chip side A and "B" for side B. The subdevice
    // specifications list the same (slot, front end) pairs.
    static std::string dboardSlot(size_t channel);
    static std::string frontendName(size_t channel);

    // --- motherboard handlers (device/motherboard_tree.cpp) ---
    double getTickRate();
    void setTickRate(double rate);
    void setAutoTickRate(bool value);
    // device/gpio_readback.cpp
    uint32_t getGpioReadback();

    // --- sample rate (channels/sample_rate.cpp) ---
    void setSampleRate(uhd::direction_t direction, size_t channel, double rate);
    double getSampleRate(uhd::direction_t direction, size_t channel);
    uhd::meta_range_t getSampleRateRange(uhd::direction_t direction, size_t channel);

    // --- tuning (channels/tuning.cpp) ---
    void setFrequency(uhd::direction_t direction, size_t channel, const std::string& name,
        double frequency);
    double getFrequency(uhd::direction_t direction, size_t channel, const std::string& name);
    uhd::meta_range_t getFrequencyRange(uhd::direction_t direction, size_t channel,
        const std::string& name);

    // --- gains (channels/gains.cpp) ---
    uhd::meta_range_t getGainRange(uhd::direction_t direction, size_t channel,
        const std::string& name);
    double getGain(uhd::direction_t direction, size_t channel);
    void setGain(uhd::direction_t direction, size_t channel, double gain);

    // --- antennas and subdevices (channels/antennas.cpp) ---
    void setAntenna(uhd::direction_t direction, size_t channel, const std::string& name);
    uhd::usrp::subdev_spec_t getSubdevSpec(uhd::direction_t direction);
    void setSubdevSpec(uhd::direction_t direction, const uhd::usrp::subdev_spec_t& spec);

    // --- bandwidth and filters (channels/bandwidth.cpp) ---
    void setBandwidth(uhd::direction_t direction, size_t channel, double bandwidth);
    double getBandwidth(uhd::direction_t direction, size_t channel);
    uhd::meta_range_t getBandwidthRange(uhd::direction_t direction, size_t channel);
    uhd::filter_info_base::sptr getFilter(uhd::direction_t direction, size_t channel,
        const std::string& name);
    void setFilter(uhd::direction_t direction, size_t channel, const std::string& name,
        uhd::filter_info_base::sptr filter);

    // --- corrections (channels/corrections.cpp) ---
    bool getDCOffsetMode(uhd::direction_t direction, size_t channel);
    void setDCOffsetMode(uhd::direction_t direction, size_t channel, bool enable);
    void setDCOffset(uhd::direction_t direction, size_t channel,
        const std::complex<double>& correction);
    void setIQBalance(uhd::direction_t direction, size_t channel,
        const std::complex<double>& correction);

    // --- sensors (channels/sensors.cpp) ---
    uhd::sensor_value_t getTempSensor();
    uhd::sensor_value_t getLOLockedSensor(uhd::direction_t direction, size_t channel);
    uhd::sensor_value_t getRSSISensor();
    uhd::sensor_value_t getRefLockedSensor();

    // --- stream commands (streaming/stream_commands.cpp) ---
    void setStreamCmd(size_t channel, const uhd::stream_cmd_t& command);

    // --- device time (streaming/device_time.cpp) ---
    uhd::time_spec_t getTime(const std::string& name);
    void setTime(const std::string& name, const uhd::time_spec_t& time);
    // The emulated pulse's load of a time written to time/pps, at the pulse.
    void loadAtPulse(uint64_t arming);
    // The time counter's own reading, before any emulated pulse's load.
    uhd::time_spec_t counterTime();

private:
    // Construction stages, in the order the constructor runs them.
    void initMotherboardTree(const lime_compat::DeviceInfo& info); // device/motherboard_tree.cpp
    void initChannelTree(size_t channel);                           // channels/channel_tree.cpp
    void applyInitialSettings();                                    // device/initial_settings.cpp
    void initMotherboardTimeAndSources();                           // device/motherboard_tree.cpp
    void setMotherboardFinalValues(const uhd::device_addr_t& address); // device/motherboard_tree.cpp
    void initTimedProperties();                                     // device/timed_properties.cpp

    // device/gpio_readback.cpp: the ATR register that channel 0's streaming selects.
    const char* radioState();

    // channels/gains.cpp: the transmit amplifier current the library's TX
    // gain calibration finds for a channel (0 if it fails), found once.
    uint16_t txGainReference(size_t channel);

    // channels/sample_rate.cpp: after a new master clock, the division of it
    // nearest to the rate running.
    void keepRateOnMasterClock();
    // channels/rate_change.cpp: moves every chip to the rate, or fails with
    // the rate before put back; returns the TSP clock the rate divides.
    double applySampleRate(double rate);
    bool deviceRunsAt(const vozodud::ClockPlan& plan);
    // The LimeSuite step that failed, "" when every chip runs the plan.
    std::string programRate(const vozodud::ClockPlan& plan);

    // channels/antennas.cpp: puts a channel's recorded input or band on its chip.
    void applyPathSelection(uhd::direction_t direction, size_t channel);

    size_t channelCount() const { return 2 * rfics.size(); }

    // Shared with every streamer: the board stays open until its last user
    // lets go, whichever of the device and its streamers goes first.
    std::shared_ptr<lime_compat::Connection> connection;
    // One controller per chip, in chip-index order; they belong to the
    // connection's LimeSuite device, which frees them.
    std::vector<lime::LMS7002M*> rfics;
    // Serialises the handlers and stream creation. Shared with the
    // connection, which holds it around the stream calls that touch the
    // chips (start, stop, set-up, close) when they come from streaming
    // threads: a chip's active side must not change under a handler.
    std::shared_ptr<std::recursive_mutex> deviceLock = std::make_shared<std::recursive_mutex>();
    // (direction, channel) pairs whose RF calibration is due at the next
    // stream creation, receive pairs first.
    std::set<std::pair<int, size_t>> pendingCalibrations;
    double masterClockRate = 0.0;
    bool autoTickRate = false;
    // The lowest sample rate the board's interface carries.
    double lowestRate = 0.0;
    std::map<int, std::map<size_t, double>> bandwidths;
    std::map<size_t, uint16_t> txGainReferences;
    std::map<size_t, std::weak_ptr<LimeRxStream>> rxStreamers;
    std::map<size_t, std::weak_ptr<LimeTxStream>> txStreamers;
    // Per channel: 0 selects the LNAL input / transmit band 1, else LNAH / band 2.
    std::vector<uint64_t> rxPathSelect;
    std::vector<uint64_t> txBandSelect;

    // --- streaming section (developer "streaming") ---
    // streaming/stream_creation.cpp: runs every pending RF calibration, in
    // the set's order, before a streamer is built.
    void runPendingCalibrations();
    // streaming/device_time.cpp: the pulse behind time/pps, which the board
    // lacks; its loads run on timedCommands' worker.
    vozodud::EmulatedPps emulatedPps;
    // device/timed_properties.cpp: the settings and reads a B210 times,
    // held until the command time. Stopped first thing in the destructor,
    // so nothing waiting runs on a device going away.
    // It waits on the board's own count: the emulated pulse's load, which
    // reads see at once, is not carried out there until the worker does it.
    vozodud::TimedCommands timedCommands{[this] {
        return vozodud::ticksToTime(*connection, connection->GetHardwareTimestamp());
    }};
};
