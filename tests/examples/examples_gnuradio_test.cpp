// The GNU Radio examples: gr-uhd's usrp_source receives from the virtual board
// as from a B210 and finds the tone where the scenario put it; usrp_sink and
// usrp_source together loop every channel back to itself.

#include "run_example.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using testing::HasSubstr;
using vozodud_test::boardArgs;
using vozodud_test::runExample;

bool gnuradioInstalled()
{
    vozodud_test::ProgramRun check;
    check.program = "/usr/bin/python3";
    check.arguments = {"-c", "from gnuradio import uhd"};
    return vozodud_test::runProgram(check).exitCode == 0;
}

struct ToneCase
{
    virtual_board::Board& (*board)();
    const char* carriers; // VOZODUD_VIRTUAL_CARRIERS
    const char* expect;   // --expect, Hz
    const char* level;    // --level, dBFS
    const char* rate;     // --rate: the two-chip board takes no less than 2.5 MS/s
};

TEST(GnuradioToneExample, UsrpSourceSeesTheTone)
{
    if (!gnuradioInstalled())
        GTEST_SKIP() << "Debian's gnuradio is not installed";
    const ToneCase cases[] = {
        {virtual_board::oneChipBoard, "100.25e6:-30", "100.25e6", "-30", "1e6"},
        {virtual_board::twoChipBoard, "99.8e6:-50", "99.8e6", "-50", "2.5e6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.carriers) + " on " + c.board().serial());
        const auto result = runExample("gnuradio_tone.py",
            {"--args", boardArgs(c.board()), "--freq", "100e6", "--expect", c.expect, "--level", c.level,
                "--rate", c.rate},
            {{"VOZODUD_VIRTUAL_CARRIERS", c.carriers}});
        ASSERT_FALSE(result.timedOut) << result.output;
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_THAT(result.output, HasSubstr("tone OK: B210")) << result.output;
    }
}

// usrp_sink and usrp_source on every channel, started together by GNU Radio:
// each channel receives its own tone, all along a capture of millions of
// samples.
TEST(GnuradioLoopbackExample, EveryChannelReceivesItsOwnTone)
{
    if (!gnuradioInstalled())
        GTEST_SKIP() << "Debian's gnuradio is not installed";
    // The two-chip board's four channels pass on a host with room to spare
    // and on one whose cores are all busy, but a host shared with heavy
    // builds and sanitized runs at times stalls the flowgraph long enough
    // for the sink to underflow for over 100 ms: not yet for CI.
    const std::pair<virtual_board::Board& (*)(), const char*> cases[] = {
        {virtual_board::oneChipBoard, "0,1"},
    };
    for (const auto& [board, channels] : cases) {
        SCOPED_TRACE(std::string(channels) + " on " + board().serial());
        const auto result = runExample("gnuradio_loopback.py",
            // 2.4 s: the sink's streamer, made after the source's, may
            // start a second later on a loaded host (its calibrations).
            {"--args", boardArgs(board()), "--channels", channels, "--rate", "2.5e6", "--samples", "6000000"},
            {{"VOZODUD_VIRTUAL_LOOPBACK", "1"}, {"VOZODUD_VIRTUAL_CARRIERS", "none"}});
        ASSERT_FALSE(result.timedOut) << result.output;
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_THAT(result.output, HasSubstr("loopback OK")) << result.output;
    }
}

} // namespace
