#include "limesuite_compat/counter_estimate.hpp"

#include <algorithm>
#include <cmath>

namespace lime_compat {
namespace {

// How long the bounds of one stretch count: long enough that a stretch
// always holds a packet seen promptly, short enough that a crystal 20 ppm
// off the host's clock moves the estimate by no more than 20 us.
constexpr auto stretchLength = std::chrono::milliseconds(500);

} // namespace

void CounterEstimate::restart(uint64_t newFloor)
{
    bounded = false;
    floor = newFloor;
}

double CounterEstimate::ticksSinceOrigin(Clock::time_point time, double rate) const
{
    return std::chrono::duration<double>(time - origin).count() * rate;
}

void CounterEstimate::observe(uint64_t counterAtLeast, Clock::time_point seenAt, double rate)
{
    floor = std::max(floor, counterAtLeast);
    if (!bounded)
    {
        bounded = true;
        origin = seenAt;
        originCounter = counterAtLeast;
        leadNow = leadBefore = 0;
        stretchStart = seenAt;
        return;
    }
    const double lead = double(int64_t(counterAtLeast - originCounter)) - ticksSinceOrigin(seenAt, rate);
    if (seenAt - stretchStart > stretchLength)
    {
        leadBefore = leadNow;
        leadNow = lead;
        stretchStart = seenAt;
        return;
    }
    leadNow = std::max(leadNow, lead);
}

uint64_t CounterEstimate::at(Clock::time_point time, double rate)
{
    if (bounded)
    {
        const double ahead = std::max(leadNow, leadBefore) + ticksSinceOrigin(time, rate);
        if (ahead > 0)
            floor = std::max(floor, originCounter + uint64_t(std::llround(ahead)));
    }
    return floor;
}

} // namespace lime_compat
