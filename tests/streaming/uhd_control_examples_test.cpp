// UHD's own programs that check a B210's control: test_timed_commands prints
// how far from their times its timed reads came back, and is held to the
// bound the host-timed commands keep; gpio drives the front-panel pins by
// hand and by the radio's state while it streams, and reads them back.

#include "tests/support/run_program.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

// How late a timed read may answer: the worker's last step and its
// wake-up. Nothing streams, so no receive packets stand between.
#ifdef VOZODUD_SANITIZED
// The sanitizers slow the wake-ups several times over; what they check here
// is memory and threads, the plain build checks the timing.
constexpr double timedReadBoundMicroseconds = 5000;
#else
constexpr double timedReadBoundMicroseconds = 1000;
#endif

vozodud_test::ProgramResult runExample(const std::string& name, const std::vector<std::string>& arguments)
{
    vozodud_test::ProgramRun run;
    run.program = "/usr/libexec/uhd/examples/" + name;
    run.arguments = arguments;
    run.environment = {{"VOZODUD_VIRTUAL_CARRIERS", "none"}};
    run.timeLimit = std::chrono::seconds(90);
    return runProgram(run);
}

// The figure a line such as " Difference of response time 1: 232.1 us" carries.
double figure(const std::string& output, const std::string& label)
{
    std::smatch match;
    if (!std::regex_search(output, match, std::regex(label + R"(:\s+(-?[0-9.]+) us)")))
        ADD_FAILURE() << "no \"" << label << "\" in\n" << output;
    return match.empty() ? 1e9 : std::stod(match[1]);
}

TEST(UhdControlExamples, TestTimedCommandsAnswersAtTheCommandTimes)
{
    const auto result = runExample("test_timed_commands", {"--args", "type=b200,module=virtual"});
    ASSERT_FALSE(result.timedOut) << result.output;
    ASSERT_EQ(result.exitCode, 0) << result.output;
    for (const char* response : {"Difference of response time 1", "Difference of response time 2"}) {
        SCOPED_TRACE(response);
        const double late = figure(result.output, response);
        EXPECT_GE(late, 0) << "a timed read answered before its time";
        EXPECT_LE(late, timedReadBoundMicroseconds);
    }
    EXPECT_LE(std::abs(figure(result.output, "Difference between actual and expected time delta")),
        timedReadBoundMicroseconds);
    EXPECT_EQ(figure(result.output, "Difference between stream time and first packet"), 0.0);
}

TEST(UhdControlExamples, GpioReadsBackWhatThePinsDrive)
{
    const auto result = runExample("gpio", {"--args", "type=b200,module=virtual", "--dwell", "0.5"});
    ASSERT_FALSE(result.timedOut) << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("All tests passed!"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("fail"), std::string::npos) << result.output;
}

} // namespace
