// A process that ends with its device and streamers still alive, in globals
// or through std::exit while streaming, ends cleanly on either board: the
// module's statics (the virtual boards among them) outlive the
// application's globals, which UHD's loader makes first and so destroys
// last. The ASan run checks that nothing freed is touched on the way out.

#include "tests/support/run_program.hpp"
#include "virtual_board/board.hpp"
#include "virtual_board/virtual_board.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace {

using testing::HasSubstr;
using testing::Not;

std::string boardArgs(const virtual_board::Board& board)
{
    return std::string("type=b200,module=") + virtual_board::moduleName + ",serial=" + board.serial();
}

class ExitWithLiveDevice
    : public testing::TestWithParam<std::tuple<const virtual_board::Board*, const char*>>
{
};

TEST_P(ExitWithLiveDevice, EndsCleanly)
{
    const auto [board, leaving] = GetParam();
    vozodud_test::ProgramRun run;
    run.program = VOZODUD_EXIT_PROGRAM;
    run.arguments = {boardArgs(*board), leaving};
    run.environment["UHD_MODULE_PATH"] = vozodud_test::builtModuleDir();
    const auto result = vozodud_test::runProgram(run);
    EXPECT_FALSE(result.timedOut) << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_THAT(result.output, HasSubstr("leaving by"));
    EXPECT_THAT(result.output, Not(HasSubstr("Sanitizer")));
}

INSTANTIATE_TEST_SUITE_P(
    BothBoards, ExitWithLiveDevice,
    testing::Combine(testing::Values(&virtual_board::oneChipBoard(), &virtual_board::twoChipBoard()),
                     testing::Values("return", "exit")),
    [](const auto& info) {
        return std::string(std::get<0>(info.param)->chipCount() == 1 ? "OneChip" : "TwoChips") +
               "_" + std::get<1>(info.param);
    });

} // namespace
