// The UHD Python API examples on the virtual board: the demo's capture and
// spectrum, and the timed transmit and receive in loopback.

#include "run_example.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

using testing::HasSubstr;
using vozodud_test::boardArgs;
using vozodud_test::runExample;

struct LoopbackCase
{
    virtual_board::Board& (*board)();
    int channel;
    const char* rate; // the two-chip board takes no less than 2.5 MS/s
};

// Channel 1 is side B of the first chip, channel 3 side B of the second.
TEST(TimedLoopbackExample, BurstComesBackAtItsScheduledSample)
{
    const LoopbackCase cases[] = {
        {virtual_board::oneChipBoard, 0, "1e6"},
        {virtual_board::oneChipBoard, 1, "1e6"},
        {virtual_board::twoChipBoard, 3, "2.5e6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("channel " + std::to_string(c.channel) + " of " + c.board().serial());
        const auto result = runExample("timed_loopback.py",
            {"--args", boardArgs(c.board()), "--channel", std::to_string(c.channel),
                "--rate", c.rate},
            {{"VOZODUD_VIRTUAL_LOOPBACK", "1"}});
        ASSERT_FALSE(result.timedOut) << result.output;
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_THAT(result.output, HasSubstr("loopback OK")) << result.output;
    }
}

TEST(TimedLoopbackExample, FailsWhenNothingComesBack)
{
    const auto result = runExample("timed_loopback.py", {"--args", boardArgs(virtual_board::oneChipBoard())},
        {{"VOZODUD_VIRTUAL_LOOPBACK", "0"}});
    ASSERT_FALSE(result.timedOut) << result.output;
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_THAT(result.output, HasSubstr("FAILED")) << result.output;
}

bool isPng(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    unsigned char signature[8] = {};
    const bool complete = std::fread(signature, 1, sizeof signature, file) == sizeof signature;
    std::fclose(file);
    const unsigned char png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return complete && std::equal(signature, signature + 8, png);
}

struct CaptureCase
{
    const char* carriers; // VOZODUD_VIRTUAL_CARRIERS; null: the default scenario
    const char* gain;     // --gain; null: the gain the device opens with
    const char* expect;   // --expect
    int exitCode;
    const char* summary;  // part of the summary line
    double level;         // dBFS the summary reports, within 1 dB; NAN: not checked
};

// The level in "... MHz), -30.0 dBFS; ...", NAN when there is none.
double reportedLevel(const std::string& output)
{
    std::smatch match;
    if (!std::regex_search(output, match, std::regex(R"(MHz\), (-?[0-9.]+) dBFS)")))
        return NAN;
    return std::stod(match[1]);
}

// The demo's capture: the default carrier at the start-up gain (50 dB) as
// the demo shows it, a carrier above and below the tuned
// centre at its level, and a run that must fail because the carrier is not
// there. The carriers sit on FFT bins (1 MS/s / 4096), so their levels read
// exactly.
TEST(CaptureSpectrumExample, FindsTheCarrierAndWritesThePlot)
{
    const CaptureCase cases[] = {
        {nullptr, nullptr, "100.25e6", 0, "carrier at 100.250000 MHz (+250.0 kHz from 100.000 MHz)", -15},
        {"100.25e6:-30", "0", "100.25e6", 0, "carrier at 100.250000 MHz (+250.0 kHz from 100.000 MHz)", -30},
        {"99.6875e6:-45", "0", "99.6875e6", 0, "carrier at 99.687500 MHz (-312.5 kHz from 100.000 MHz)", -45},
        {"none", "0", "100.25e6", 1, "expected the carrier at 100.250000 MHz", NAN},
    };
    const std::string png =
        testing::TempDir() + "capture_spectrum_test_" + std::to_string(getpid()) + ".png";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.carriers ? c.carriers : "default scenario");
        std::remove(png.c_str());
        std::vector<std::string> arguments{"--args", boardArgs(virtual_board::oneChipBoard()),
            "--freq", "100e6", "--rate", "1e6", "--expect", c.expect, "--png", png};
        if (c.gain)
            arguments.insert(arguments.end(), {"--gain", c.gain});
        std::map<std::string, std::string> scenario;
        if (c.carriers)
            scenario["VOZODUD_VIRTUAL_CARRIERS"] = c.carriers;
        const auto result = runExample("capture_spectrum.py", arguments, scenario);
        ASSERT_FALSE(result.timedOut) << result.output;
        EXPECT_EQ(result.exitCode, c.exitCode) << result.output;
        EXPECT_THAT(result.output, HasSubstr(c.summary)) << result.output;
        if (!std::isnan(c.level)) {
            EXPECT_NEAR(reportedLevel(result.output), c.level, 1.0) << result.output;
        }
        EXPECT_THAT(result.output, HasSubstr("200000 samples received, none lost")) << result.output;
        EXPECT_TRUE(isPng(png));
    }
    std::remove(png.c_str());
}

} // namespace
