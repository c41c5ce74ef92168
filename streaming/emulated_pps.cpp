#include "streaming/emulated_pps.hpp"

namespace vozodud {

uint64_t EmulatedPps::arm(const Load& load)
{
    std::lock_guard<std::mutex> lock(mutex);
    pending = load;
    armed = true;
    return ++armings;
}

bool EmulatedPps::take(uint64_t number, Load& load)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!armed || number != armings)
        return false;
    armed = false;
    load = pending;
    return true;
}

uhd::time_spec_t EmulatedPps::afterLoad(const uhd::time_spec_t& raw)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!armed || raw < pending.pulse)
        return raw;
    return pending.time + (raw - pending.pulse);
}

} // namespace vozodud
