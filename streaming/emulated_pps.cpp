#include "streaming/emulated_pps.hpp"

namespace vozodud {

uint64_t EmulatedPps::arm(const Load& load)
{
    std::lock_guard<std::mutex> lock(mutex);
    pending = load;
    armed = true;
    return ++armings;
}

bool EmulatedPps::carryOut(
    uint64_t number, const RawTime& raw, const std::function<void(const uhd::time_spec_t&)>& set)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!armed || number != armings)
        return false;
    // The load runs a little after the pulse: what has passed since counts
    // on. A time set meanwhile leaves nothing to count on from.
    uhd::time_spec_t late = raw() - pending.pulse;
    if (late < uhd::time_spec_t(0.0) || late >= uhd::time_spec_t(1.0))
        late = uhd::time_spec_t(0.0);
    set(pending.time + late);
    armed = false;
    return true;
}

uhd::time_spec_t EmulatedPps::read(const RawTime& raw)
{
    std::lock_guard<std::mutex> lock(mutex);
    const uhd::time_spec_t now = raw();
    if (!armed || now < pending.pulse)
        return now;
    return pending.time + (now - pending.pulse);
}

} // namespace vozodud
