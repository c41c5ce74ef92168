#pragma once
// The machine's load averages, as /proc/loadavg gives them, for the figures
// a bench prints: on a shared machine they say what the figures met.

#include <fstream>
#include <string>

namespace bench {

inline std::string loadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

} // namespace bench
