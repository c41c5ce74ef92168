#pragma once
// Trials whose outcome can show that the host, not the module, fell behind
// the board: a loaded or sanitized host now and then misses a deadline that
// no code of ours sets.

#include <iostream>

namespace vozodud_test {

// How many times a trial is made when its outcome shows only that the host
// fell behind the board: a sanitized host falls behind the start of an
// untimed burst at the two-chip board's lowest rate far more often.
#ifdef VOZODUD_SANITIZED
constexpr int hostTrials = 8;
#else
constexpr int hostTrials = 3;
#endif

// Makes `trial` (fresh times each time) until `fellBehind` says of its
// outcome that the host kept up, or `hostTrials` are made. Returns the last
// outcome, which the caller judges strictly whatever it shows.
template <class Trial, class FellBehind>
auto lastTrial(Trial trial, FellBehind fellBehind, const char* why) -> decltype(trial())
{
    for (int made = 1;; ++made) {
        auto outcome = trial();
        if (made == hostTrials || !fellBehind(outcome))
            return outcome;
        std::cerr << "trial repeated: " << why << "\n";
    }
}

} // namespace vozodud_test
