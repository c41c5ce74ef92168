// A process started with the scenario variables (as UHD's own tools are)
// finds its boards set up that way the first time it uses them.

#include "virtual_board/board.hpp"

#include <gtest/gtest.h>

namespace {

TEST(LinkEnvironment, BoardsStartWithTheScenarioTheEnvironmentGives)
{
    for (virtual_board::Board* board : virtual_board::allBoards())
    {
        const virtual_board::Scenario s = board->scenario();
        ASSERT_EQ(s.carriers.size(), 2u);
        EXPECT_EQ(s.carriers[0].frequencyHz, 433.1e6);
        EXPECT_EQ(s.carriers[1].levelDbfs, -20.0);
        EXPECT_EQ(s.noiseFloorDbfs, -70.0);
        EXPECT_TRUE(s.loopback);
        EXPECT_FALSE(s.paced);
    }
}

} // namespace
