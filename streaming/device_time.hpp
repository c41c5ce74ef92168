#pragma once
// The one rule by which times cross between UHD and the library: time specs
// become hardware ticks at the library's tick rate and back. The rate is
// asked of the library at every conversion, since it follows the receive
// sample rate and may change between two calls.

#include "limesuite_compat/connection.hpp"

#include <uhd/types/time_spec.hpp>

#include <cstdint>

namespace vozodud {

uint64_t timeToTicks(lime_compat::Connection& connection, const uhd::time_spec_t& time);
uhd::time_spec_t ticksToTime(lime_compat::Connection& connection, uint64_t ticks);

} // namespace vozodud
