/*
 * Builds a Scenario from environment variables, starting from a base and replacing only the parts
 * whose text parses. Small parsers check each text strictly and report failure by returning false,
 * upon which a line is added to the error text and the base value stays. The lookup is passed in
 * as a function, so the same code runs on getenv or on any other source. The process-wide scenario
 * is made this way once, on first use.
 */
#include "virtual_board/scenario_environment.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace virtual_board {
namespace {

constexpr const char* carriersVariable = "VOZODUD_VIRTUAL_CARRIERS";
constexpr const char* noiseVariable = "VOZODUD_VIRTUAL_NOISE_DBFS";
constexpr const char* loopbackVariable = "VOZODUD_VIRTUAL_LOOPBACK";
constexpr const char* pacedVariable = "VOZODUD_VIRTUAL_PACED";
constexpr const char* referenceVariable = "VOZODUD_VIRTUAL_EXTERNAL_REFERENCE";

// A finite number filling the whole of [begin, end).
bool parseNumber(const std::string& text, double& value)
{
    // strtod skips leading blanks and would take an empty text as fully consumed, so both are
    // refused first.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // look like a failure.
    errno = 0;
    value = std::strtod(text.c_str(), &end);
    // "10MHz" fails because parsing stops before the end, "1e999" by its range error, and "inf"
    // and "nan" as not finite. The value may be overwritten even on failure, so callers pass a
    // temporary.
    return errno == 0 && end == text.c_str() + text.size() && std::isfinite(value);
}

bool parseCarriers(const std::string& text, std::vector<Carrier>& carriers)
{
    carriers.clear();
    if (text.empty() || text == "none")
        return true;
    size_t begin = 0;
    while (true)
    {
        const size_t comma = text.find(',', begin);
        // For "100.25e6:-30,433.1e6:-50" the first comma is at 12, so the first item is 12
        // characters long and the next begins at 13. A trailing comma leaves an empty last item,
        // which has no colon and fails the whole list.
        const std::string item = text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
        const size_t colon = item.find(':');
        Carrier carrier{};
        if (colon == std::string::npos
            || !parseNumber(item.substr(0, colon), carrier.frequencyHz)
            || !parseNumber(item.substr(colon + 1), carrier.levelDbfs)
            || carrier.frequencyHz < 0)
            return false;
        carriers.push_back(carrier);
        if (comma == std::string::npos)
            return true;
        begin = comma + 1;
    }
}

bool parseReference(const std::string& text, double& frequencyHz)
{
    if (text.empty() || text == "none")
    {
        frequencyHz = 0;
        return true;
    }
    double value = 0;
    // Zero is refused although 0 stands for no reference inside: that has to be written as "none"
    // or left empty. The output is written only on success, so the caller can pass the scenario's
    // own field.
    if (!parseNumber(text, value) || value <= 0)
        return false;
    frequencyHz = value;
    return true;
}

bool parseSwitch(const std::string& text, bool& value)
{
    if (text != "0" && text != "1")
        return false;
    value = text == "1";
    return true;
}

void complain(std::string& errors, const char* name, const char* value, const char* expected)
{
    errors += std::string("virtual board: ignoring ") + name + "=\"" + value + "\": expected "
            + expected + "\n";
}

} // namespace

Scenario scenarioFromEnvironment(const EnvironmentLookup& lookup, Scenario base, std::string& errors)
{
    if (const char* value = lookup(carriersVariable))
    {
        // A separate list, since a failed parse may leave the items before the bad one in it.
        std::vector<Carrier> carriers;
        if (parseCarriers(value, carriers))
            base.carriers = carriers;
        else
            complain(errors, carriersVariable, value,
                     "a comma-separated list of frequency:level pairs in Hz and dBFS, "
                     "e.g. \"100.25e6:-30,433.1e6:-50\", or \"none\"");
    }
    if (const char* value = lookup(noiseVariable))
    {
        // An empty noise variable counts as malformed, unlike an empty carrier list, which means
        // no carriers.
        double noise = 0;
        if (parseNumber(value, noise))
            base.noiseFloorDbfs = noise;
        else
            complain(errors, noiseVariable, value, "a level in dBFS, e.g. \"-90\"");
    }
    if (const char* value = lookup(loopbackVariable))
        if (!parseSwitch(value, base.loopback))
            complain(errors, loopbackVariable, value, "0 or 1");
    if (const char* value = lookup(pacedVariable))
        if (!parseSwitch(value, base.paced))
            complain(errors, pacedVariable, value, "0 or 1");
    if (const char* value = lookup(referenceVariable))
        if (!parseReference(value, base.externalReferenceHz))
            complain(errors, referenceVariable, value,
                     "a positive frequency in Hz, e.g. \"10e6\", or \"none\"");
    return base;
}

const Scenario& environmentScenario()
{
    // Never destroyed, as the boards that fall back to it
    // (virtual_board/boards.cpp).
    static const Scenario& scenario = *new Scenario([] {
        // The initialiser of a static runs once, even with several threads calling, so errors are
        // printed once and later changes to the environment have no effect.
        std::string errors;
        Scenario s = scenarioFromEnvironment([](const char* name) { return std::getenv(name); },
                                             Scenario{}, errors);
        if (!errors.empty())
        {
            std::fputs(errors.c_str(), stderr);
            std::fflush(stderr);
        }
        return s;
    }());
    return scenario;
}

} // namespace virtual_board
