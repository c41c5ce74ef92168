#pragma once
// The one rule by which times cross between UHD and the library: time specs
// become hardware ticks at the library's tick rate and back. The rate is
// asked of the library for every call that converts, since it follows the
// receive sample rate and may change between two calls; a call converting
// more than once asks once and uses the rate-taking forms.

#include "limesuite_compat/connection.hpp"

#include <uhd/types/time_spec.hpp>

#include <cmath>
#include <cstdint>

namespace vozodud {

// UHD's tick conversion divides by the whole part of the rate; a board that
// reports no usable rate yet (before any sample rate is set) must not crash it.
inline bool usableTickRate(double rate)
{
    return std::isfinite(rate) && rate >= 1.0;
}

inline uint64_t timeToTicks(double rate, const uhd::time_spec_t& time)
{
    // A negative time wraps, as the board's counter does: the device time a
    // wrapped count stands for reads back negative through ticksToTime.
    return usableTickRate(rate) ? static_cast<uint64_t>(time.to_ticks(rate)) : 0;
}

inline uhd::time_spec_t ticksToTime(double rate, uint64_t ticks)
{
    return usableTickRate(rate)
               ? uhd::time_spec_t::from_ticks(static_cast<long long>(ticks), rate)
               : uhd::time_spec_t(0.0);
}

uint64_t timeToTicks(lime_compat::Connection& connection, const uhd::time_spec_t& time);
uhd::time_spec_t ticksToTime(lime_compat::Connection& connection, uint64_t ticks);

} // namespace vozodud
