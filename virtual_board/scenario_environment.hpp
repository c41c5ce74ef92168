#pragma once
// The scenario as UHD's own programs set it: from environment variables,
// read once, the first time the process uses a board. A malformed value is
// reported on standard error and leaves that part of the default in place.
//
//   VOZODUD_VIRTUAL_CARRIERS    "100.25e6:-30,433.1e6:-50" (Hz:dBFS list; "" or "none": no carrier)
//   VOZODUD_VIRTUAL_NOISE_DBFS  "-90"
//   VOZODUD_VIRTUAL_LOOPBACK    "1" or "0"
//   VOZODUD_VIRTUAL_PACED       "1" or "0"
//   VOZODUD_VIRTUAL_EXTERNAL_REFERENCE  "10e6" (Hz at the REF input; "" or "none": nothing)

#include "virtual_board/virtual_board.hpp"

#include <functional>
#include <string>

namespace virtual_board {

// Reads one variable; null when unset.
using EnvironmentLookup = std::function<const char*(const char* name)>;

// Applies what the variables say to `base`; each malformed one gets a line
// in `errors` (and is otherwise ignored).
Scenario scenarioFromEnvironment(const EnvironmentLookup& lookup, Scenario base,
                                 std::string& errors);

// The process's scenario at start, from getenv; errors go to stderr once.
const Scenario& environmentScenario();

} // namespace virtual_board
