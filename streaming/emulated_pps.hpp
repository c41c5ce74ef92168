#pragma once
// A pulse-per-second the board does not have, emulated on the device time
// itself: a pulse at every whole second of device time, so the time latched
// at the last pulse is an exact whole second, as on a B210 whose time was
// set at a pulse. A time written for the next pulse is loaded at that pulse,
// not before: the time counts on as it was until then.

#include <uhd/types/time_spec.hpp>

#include <cstdint>
#include <functional>
#include <mutex>

namespace vozodud {

class EmulatedPps
{
public:
    static uhd::time_spec_t lastPulse(const uhd::time_spec_t& deviceNow)
    {
        return uhd::time_spec_t(deviceNow.get_full_secs());
    }
    static uhd::time_spec_t nextPulse(const uhd::time_spec_t& deviceNow)
    {
        return uhd::time_spec_t(deviceNow.get_full_secs() + 1);
    }

    using RawTime = std::function<uhd::time_spec_t()>;

    struct Load
    {
        uhd::time_spec_t pulse;
        uhd::time_spec_t time;
    };

    // Arms the load of `time` at the pulse; a later arming replaces it, as
    // a B210's register holds the last value written. Returns the arming's
    // number, for carryOut().
    uint64_t arm(const Load& load);
    // Carries out the armed load if it is still arming `number`: `set` is
    // given the loaded time, counted on from the pulse by what `raw` (the
    // counter's own time) says has passed since. Reads wait meanwhile, so
    // none sees the counter between the pulse and the load.
    bool carryOut(uint64_t number, const RawTime& raw, const std::function<void(const uhd::time_spec_t&)>& set);
    // The device time from the counter's `raw`: once an armed load's pulse
    // has come but the load has not been carried out yet, reads already see
    // it.
    uhd::time_spec_t read(const RawTime& raw);

private:
    std::mutex mutex;
    uint64_t armings = 0;
    bool armed = false;
    Load pending;
};

} // namespace vozodud
