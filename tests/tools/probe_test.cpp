// UHD's own tools, loading the built module through UHD_MODULE_PATH, find
// the virtual boards as B210s and describe them without an error.

#include "tests/support/run_program.hpp"
#include "tests/support/text_search.hpp"
#include "virtual_board/board.hpp"
#include "virtual_board/virtual_board.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using testing::HasSubstr;
using testing::Not;
using vozodud_test::countOf;

struct BoardUnderTest
{
    std::string serial;      // LimeSuite's, as discovery reports it
    std::string eepromSerial; // the low half of the board serial number, in hexadecimal
    size_t channels;
};

BoardUnderTest describeBoard(const virtual_board::Board& board)
{
    char hex[16] = "";
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(board.serialNumber() & 0xFFFFFFFFu));
    return {board.serial(), hex, 2 * board.chipCount()};
}

std::string deviceArgs(const BoardUnderTest& board)
{
    return std::string("type=b200,module=") + virtual_board::moduleName + ",serial=" + board.serial;
}

vozodud_test::ProgramResult run(const std::string& program, std::vector<std::string> arguments)
{
    return vozodud_test::runProgram({program, std::move(arguments), {}, std::chrono::seconds(120)});
}

// Problems UHD reports without failing the program.
void expectNoErrorReported(const std::string& output)
{
    EXPECT_THAT(output, Not(HasSubstr("Error")));
    EXPECT_THAT(output, Not(HasSubstr("rror:")));
    EXPECT_THAT(output, Not(HasSubstr("xception")));
    EXPECT_THAT(output, Not(HasSubstr("dlopen failed")));
}

TEST(UhdFindDevices, ListsBothVirtualBoardsAsB210s)
{
    const auto result = run("/usr/bin/uhd_find_devices", {"--args", "type=b200,module=virtual"});
    ASSERT_FALSE(result.timedOut) << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
    expectNoErrorReported(result.output);
    EXPECT_THAT(result.output, HasSubstr("type: b200"));
    EXPECT_THAT(result.output, HasSubstr("product: B210"));
    for (auto* board : virtual_board::allBoards())
        EXPECT_THAT(result.output, HasSubstr("serial: " + board->serial()));

    const auto other = run("/usr/bin/uhd_find_devices", {"--args", "module=virtual,type=x300"});
    EXPECT_THAT(other.output, HasSubstr("No UHD Devices Found"));
}

class UhdUsrpProbe : public testing::TestWithParam<bool>
{
protected:
    BoardUnderTest board() const
    {
        return describeBoard(GetParam() ? virtual_board::twoChipBoard() : virtual_board::oneChipBoard());
    }
};

TEST_P(UhdUsrpProbe, PrintsTheWholeTree)
{
    const auto board = this->board();
    const auto result = run("/usr/bin/uhd_usrp_probe", {"--args", deviceArgs(board)});
    ASSERT_FALSE(result.timedOut) << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
    expectNoErrorReported(result.output);
    const std::string& out = result.output;
    EXPECT_THAT(out, HasSubstr("Using Tamrix"));
    EXPECT_THAT(out, HasSubstr("Device: B-Series Device"));
    EXPECT_THAT(out, HasSubstr("Mboard: B210"));
    EXPECT_THAT(out, HasSubstr("serial: " + board.eepromSerial));
    EXPECT_THAT(out, HasSubstr("Time sources:  none, internal, external"));
    EXPECT_THAT(out, HasSubstr("Clock sources: internal, external"));
    EXPECT_THAT(out, HasSubstr("Sensors: ref_locked"));
    EXPECT_THAT(out, HasSubstr("Name: B210 RX dual ADC"));
    EXPECT_THAT(out, HasSubstr("Name: B210 TX dual DAC"));
    for (size_t channel = 0; channel < board.channels; ++channel) {
        const std::string label = std::to_string(channel + 1);
        EXPECT_THAT(out, HasSubstr("Name: FE-RX" + label)) << out;
        EXPECT_THAT(out, HasSubstr("Name: FE-TX" + label)) << out;
        EXPECT_THAT(out, HasSubstr("RX DSP: " + std::to_string(channel)));
        EXPECT_THAT(out, HasSubstr("TX DSP: " + std::to_string(channel)));
    }
    // Every front end, with the B210's gain ranges; a frequency range for
    // every front end and DSP chain.
    const size_t n = board.channels;
    EXPECT_EQ(countOf(out, "Antennas: TX/RX, RX2\n"), n);
    EXPECT_EQ(countOf(out, "Antennas: TX/RX\n"), n);
    EXPECT_EQ(countOf(out, "Sensors: temp, lo_locked, rssi\n"), n);
    EXPECT_EQ(countOf(out, "Sensors: temp, lo_locked\n"), n);
    EXPECT_EQ(countOf(out, "Gain range PGA: 0.0 to 76.0 step 1.0 dB"), n);
    EXPECT_EQ(countOf(out, "Gain range PGA: 0.0 to 89.8 step 0.2 dB"), n);
    EXPECT_EQ(countOf(out, "Freq range: "), 4 * n);
    EXPECT_EQ(countOf(out, "Bandwidth range: "), 2 * n);
    EXPECT_EQ(countOf(out, "Connection Type: IQ"), 2 * n);
    EXPECT_THAT(out, HasSubstr("RX Dboard: A"));
    if (board.channels > 2) {
        EXPECT_THAT(out, HasSubstr("RX Dboard: B"));
    }
}

// A B210 starts on its internal source, which a reference at the REF input
// leaves as it is: locked either way.
TEST_P(UhdUsrpProbe, ReadsTheReferenceLockOfTheInternalSource)
{
    for (const char* reference : {"none", "10e6"}) {
        SCOPED_TRACE(reference);
        const auto result = vozodud_test::runProgram({"/usr/bin/uhd_usrp_probe",
            {"--args", deviceArgs(board()), "--sensor", "/mboards/0/sensors/ref_locked"},
            {{"VOZODUD_VIRTUAL_EXTERNAL_REFERENCE", reference}, {"UHD_LOG_CONSOLE_LEVEL", "error"}},
            std::chrono::seconds(120)});
        ASSERT_FALSE(result.timedOut) << result.output;
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_THAT(result.output, testing::EndsWith("\ntrue\n")) << result.output;
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, UhdUsrpProbe, testing::Values(false, true),
    [](const testing::TestParamInfo<bool>& info) { return info.param ? "TwoChips" : "OneChip"; });

// LimeSuite's own lines go through UHD's logger, so UHD's log settings
// govern them; the module's own lines stay as they are.
TEST(UhdUsrpProbe, LimeSuiteSpeaksThroughUhdsLogger)
{
    const std::string args = deviceArgs(describeBoard(virtual_board::oneChipBoard()));
    const auto probe = [&args](const char* consoleLevel) {
        return vozodud_test::runProgram({"/usr/bin/uhd_usrp_probe", {"--args", args},
            {{"UHD_LOG_CONSOLE_LEVEL", consoleLevel}}, std::chrono::seconds(120)});
    };

    const auto shown = probe("info");
    ASSERT_FALSE(shown.timedOut) << shown.output;
    EXPECT_EQ(shown.exitCode, 0) << shown.output;
    EXPECT_EQ(countOf(shown.output, "\n[INFO] [LimeSuite] Reference clock 30.72 MHz\n"), 1) << shown.output;
    EXPECT_EQ(countOf(shown.output, "Reference clock"), 1) << shown.output;
    const size_t filterLines = countOf(shown.output, "Filter calibrated.");
    EXPECT_GE(filterLines, 1u) << shown.output;
    EXPECT_EQ(countOf(shown.output, "\n[INFO] [LimeSuite] Filter calibrated."), filterLines) << shown.output;
    EXPECT_EQ(countOf(shown.output, "Using Tamrix\n"), 1) << shown.output;

    const auto quiet = probe("error");
    ASSERT_FALSE(quiet.timedOut) << quiet.output;
    EXPECT_EQ(quiet.exitCode, 0) << quiet.output;
    EXPECT_THAT(quiet.output, Not(HasSubstr("LimeSuite"))) << quiet.output;
    EXPECT_THAT(quiet.output, Not(HasSubstr("Reference clock"))) << quiet.output;
    EXPECT_THAT(quiet.output, Not(HasSubstr("Filter calibrated"))) << quiet.output;
    EXPECT_THAT(quiet.output, HasSubstr("Using Tamrix\n")) << quiet.output;
    EXPECT_THAT(quiet.output, HasSubstr("Mboard: B210")) << quiet.output;
}

TEST(UsrpListSensors, ReadsEverySensorOfBothBoards)
{
    for (auto* virtualBoard : virtual_board::allBoards()) {
        const auto board = describeBoard(*virtualBoard);
        const auto result =
            run("/usr/libexec/uhd/examples/usrp_list_sensors", {"--args", deviceArgs(board)});
        ASSERT_FALSE(result.timedOut) << result.output;
        EXPECT_EQ(result.exitCode, 0) << result.output;
        expectNoErrorReported(result.output);
        EXPECT_THAT(result.output, HasSubstr("* Ref: locked"));
        for (size_t channel = 0; channel < board.channels; ++channel)
            EXPECT_THAT(result.output, HasSubstr("Chan " + std::to_string(channel) + ": "));
        EXPECT_EQ(countOf(result.output, "* LO: locked"), 2 * board.channels) << result.output;
        EXPECT_EQ(countOf(result.output, "* temp: "), 2 * board.channels);
        EXPECT_EQ(countOf(result.output, "* RSSI: "), board.channels);
    }
}

TEST(PythonMultiUsrp, EveryChannelAnswersTheLegacyApi)
{
    for (auto* virtualBoard : virtual_board::allBoards()) {
        const auto board = describeBoard(*virtualBoard);
        const auto result = run("/usr/bin/python3",
            {std::string(VOZODUD_TOOLS_TEST_DIR) + "/multi_usrp_api.py", deviceArgs(board),
                std::to_string(board.channels)});
        ASSERT_FALSE(result.timedOut) << result.output;
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_THAT(result.output, HasSubstr("ALL OK")) << result.output;
    }
}

// The clock source through UHD's Python API, with the REF input as the
// process's environment sets it.
TEST(PythonMultiUsrp, ReferenceLockFollowsTheClockSourceAndTheRefInput)
{
    for (auto* virtualBoard : virtual_board::allBoards()) {
        for (const bool reference : {false, true}) {
            SCOPED_TRACE(virtualBoard->serial() + (reference ? " with" : " without") + " a reference");
            const auto result = vozodud_test::runProgram({"/usr/bin/python3",
                {std::string(VOZODUD_TOOLS_TEST_DIR) + "/reference_lock.py",
                    deviceArgs(describeBoard(*virtualBoard)), reference ? "1" : "0"},
                {{"VOZODUD_VIRTUAL_EXTERNAL_REFERENCE", reference ? "10e6" : "none"}},
                std::chrono::seconds(120)});
            ASSERT_FALSE(result.timedOut) << result.output;
            EXPECT_EQ(result.exitCode, 0) << result.output;
            EXPECT_THAT(result.output, HasSubstr("ALL OK")) << result.output;
        }
    }
}

} // namespace
