#pragma once
// Runs one of the Python examples with Debian's interpreter against the
// built module, with the virtual board's scenario set through the
// environment.

#include "tests/support/run_program.hpp"
#include "virtual_board/board.hpp"
#include "virtual_board/virtual_board.hpp"

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vozodud_test {

inline ProgramResult runExample(const std::string& script, std::vector<std::string> arguments,
                                std::map<std::string, std::string> scenario = {})
{
    arguments.insert(arguments.begin(), std::string(VOZODUD_EXAMPLES_DIR) + "/" + script);
    // Generous: the sanitizer builds run these too.
    return runProgram({"/usr/bin/python3", arguments, scenario, std::chrono::seconds(180)});
}

// The UHD device arguments that name one virtual board.
inline std::string boardArgs(const virtual_board::Board& board)
{
    return std::string("type=b200,module=") + virtual_board::moduleName + ",serial=" + board.serial();
}

} // namespace vozodud_test
