// The scenario as environment variables give it to UHD's own programs,
// and as test code sets it.

#include "virtual_board/board.hpp"
#include "virtual_board/scenario_environment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

namespace {

using virtual_board::Scenario;

struct EnvironmentCase
{
    std::map<std::string, std::string> variables;
    bool valid;
};

// Stands in for getenv: a name missing from the map reads as null, like an unset variable, while
// an empty value reads as an empty string. Parsing starts from a default Scenario, so the tests
// can compare what a variable did not set with the defaults.
Scenario fromVariables(const std::map<std::string, std::string>& variables, std::string& errors)
{
    return virtual_board::scenarioFromEnvironment(
        [&](const char* name) -> const char* {
            const auto it = variables.find(name);
            // The pointer aims into the caller's map, which outlives the parsing call.
            return it == variables.end() ? nullptr : it->second.c_str();
        },
        Scenario{}, errors);
}

TEST(LinkScenario, WellFormedVariablesSetEveryPart)
{
    std::string errors;
    const Scenario s = fromVariables({{"VOZODUD_VIRTUAL_CARRIERS", "100.25e6:-30,433.1e6:-50.5"},
                                      {"VOZODUD_VIRTUAL_NOISE_DBFS", "-90"},
                                      {"VOZODUD_VIRTUAL_LOOPBACK", "1"},
                                      {"VOZODUD_VIRTUAL_PACED", "0"},
                                      {"VOZODUD_VIRTUAL_EXTERNAL_REFERENCE", "10e6"}},
                                     errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(s.carriers.size(), 2u);
    // Exact comparison of doubles: the text must parse to the same value as the literal 433.1e6.
    EXPECT_EQ(s.carriers[1].frequencyHz, 433.1e6);
    EXPECT_EQ(s.carriers[1].levelDbfs, -50.5);
    EXPECT_EQ(s.noiseFloorDbfs, -90.0);
    EXPECT_TRUE(s.loopback);
    EXPECT_FALSE(s.paced);
    EXPECT_EQ(s.externalReferenceHz, 10e6);

    // "none" and an empty value both mean no carriers, and neither counts as an error; one errors
    // string goes through these three calls and is checked after the last.
    EXPECT_TRUE(fromVariables({{"VOZODUD_VIRTUAL_CARRIERS", "none"}}, errors).carriers.empty());
    EXPECT_EQ(fromVariables({{"VOZODUD_VIRTUAL_EXTERNAL_REFERENCE", "none"}}, errors).externalReferenceHz, 0);
    EXPECT_TRUE(fromVariables({{"VOZODUD_VIRTUAL_CARRIERS", ""}}, errors).carriers.empty());
    EXPECT_EQ(errors, "");
}

TEST(LinkScenario, MalformedValuesAreNamedAndLeaveTheDefault)
{
    // Each value breaks one rule, such as a missing level, a trailing comma, trailing text or a
    // frequency that is negative or not a number. A reference of "0" is refused here too: a
    // variable says "none" for that.
    const std::pair<const char*, const char*> cases[] = {
        {"VOZODUD_VIRTUAL_CARRIERS", "100e6"},
        {"VOZODUD_VIRTUAL_CARRIERS", "100e6:-30,"},
        {"VOZODUD_VIRTUAL_CARRIERS", "100e6:-30x"},
        {"VOZODUD_VIRTUAL_CARRIERS", "-5:-30"},
        {"VOZODUD_VIRTUAL_CARRIERS", "nan:-30"},
        {"VOZODUD_VIRTUAL_NOISE_DBFS", "loud"},
        {"VOZODUD_VIRTUAL_NOISE_DBFS", " -90"},
        {"VOZODUD_VIRTUAL_LOOPBACK", "yes"},
        {"VOZODUD_VIRTUAL_PACED", "2"},
        {"VOZODUD_VIRTUAL_EXTERNAL_REFERENCE", "0"},
        {"VOZODUD_VIRTUAL_EXTERNAL_REFERENCE", "-10e6"},
        {"VOZODUD_VIRTUAL_EXTERNAL_REFERENCE", "10MHz"},
    };
    const Scenario defaults;
    for (const auto& [name, value] : cases)
    {
        // A fresh string for each case, so that a match cannot come from an earlier message.
        std::string errors;
        const Scenario s = fromVariables({{name, value}}, errors);
        EXPECT_NE(errors.find(name), std::string::npos) << name << "=" << value;
        EXPECT_NE(errors.find(value), std::string::npos) << "the message quotes the value";
        EXPECT_EQ(s.carriers.size(), defaults.carriers.size());
        EXPECT_EQ(s.noiseFloorDbfs, defaults.noiseFloorDbfs);
        EXPECT_EQ(s.loopback, defaults.loopback);
        EXPECT_EQ(s.paced, defaults.paced);
        EXPECT_EQ(s.externalReferenceHz, defaults.externalReferenceHz);
    }
}

TEST(LinkScenario, TestCodeSetsAndReadsItBackAndBadValuesAreRefused)
{
    // The board is shared with other tests, so its scenario is saved here and put back at the end.
    auto& board = virtual_board::oneChipBoard();
    const Scenario before = board.scenario();
    board.setScenario({{{433.1e6, -50}}, -80, true, false});
    EXPECT_EQ(board.scenario().carriers.at(0).frequencyHz, 433.1e6);
    EXPECT_TRUE(board.scenario().loopback);
    // Board::setScenario checks only the reference itself; a bad carrier or noise floor has to be
    // refused by the link it passes the scenario to.
    EXPECT_THROW(board.setScenario({{{NAN, -50}}, -80, false, true}), std::invalid_argument);
    EXPECT_THROW(board.setScenario({{{100e6, -50}}, NAN, false, true}), std::invalid_argument);
    for (const double reference : {-10e6, double(NAN), double(INFINITY)})
    {
        Scenario withReference;
        withReference.externalReferenceHz = reference;
        EXPECT_THROW(board.setScenario(withReference), std::invalid_argument) << reference;
    }
    // -80 came with the one accepted scenario. Had the NaN noise floor been stored, this would
    // fail, as NaN equals nothing.
    EXPECT_EQ(board.scenario().noiseFloorDbfs, -80) << "a refused scenario changed the board";
    board.setScenario(before);
}

} // namespace
