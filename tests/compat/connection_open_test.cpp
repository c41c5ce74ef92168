// Opening a board and what the connection tells about it.

#include "compat_fixture.hpp"

#include "limesuite_compat/chip_calls.hpp"

#include <set>

namespace compat_test {
namespace {

// Two ways for an opening to fail, both giving null: a serial that matches no board, and a board
// told to fail its next opening. The fault is spent by that one attempt, so the second opening
// must succeed. Its pointer is a temporary, gone before the board is powered on again for later
// tests.
TEST(ConnectionOpen, NoBoardAnsweringGivesNull)
{
    lime::ConnectionHandle handle;
    handle.module = virtual_board::moduleName;
    handle.serial = "no-such-serial";
    EXPECT_EQ(Connection::open(handle), nullptr);

    virtual_board::Board& board = virtual_board::oneChipBoard();
    board.powerOn();
    board.faults().failOpenings(1);
    EXPECT_EQ(Connection::open(handleOf(board)), nullptr);
    EXPECT_NE(Connection::open(handleOf(board)), nullptr);
    board.powerOn();
}

class ConnectionInfo : public testing::TestWithParam<BoardKind>
{
};

TEST_P(ConnectionInfo, ReportsTheBoardAndOneControllerPerChip)
{
    virtual_board::Board& board = boardOf(GetParam());
    board.powerOn();
    auto connection = Connection::open(handleOf(board));
    ASSERT_TRUE(connection);

    const lime_compat::DeviceInfo info = connection->GetDeviceInfo();
    const lime::DeviceInfo expected = board.deviceInfo();
    EXPECT_EQ(info.deviceName, expected.deviceName);
    EXPECT_EQ(info.firmwareVersion, expected.firmwareVersion);
    EXPECT_EQ(info.gatewareVersion, expected.gatewareVersion);
    EXPECT_EQ(info.hardwareVersion, expected.hardwareVersion);
    EXPECT_EQ(info.boardSerialNumber, board.serialNumber());
    // ASSERT here, because the loops below index chips up to the board's count.
    ASSERT_EQ(info.addrsLMS7002M.size(), board.chipCount());
    ASSERT_EQ(connection->GetChipCount(), board.chipCount());

    // Each controller talks to its own chip: a register written through one
    // shows on that chip of the board only.
    std::set<lime::LMS7002M*> distinct;
    for (size_t c = 0; c < board.chipCount(); ++c)
    {
        lime::LMS7002M* chip = connection->GetChip(c);
        ASSERT_NE(chip, nullptr);
        distinct.insert(chip);
        // MAC 1 points register access at channel A, the side read back below.
        chip->Modify_SPI_Reg_bits(LMS7param(MAC), 1);
        // The value carries the chip's index, and all writes come before any read. Were both
        // controllers on chip 0, it would read back 0x0101 instead of 0x0100.
        chip->SPI_write(0x0403, uint16_t(0x0100 + c));
    }
    // A set drops duplicates, so one controller handed out twice would make it too small.
    EXPECT_EQ(distinct.size(), board.chipCount());
    for (size_t c = 0; c < board.chipCount(); ++c)
        EXPECT_EQ(board.chipRegister(c, 0x0403, 0), 0x0100 + c) << "chip " << c;
    EXPECT_EQ(connection->GetChip(board.chipCount()), nullptr);
    EXPECT_NE(connection->GetLimeConnection(), nullptr);
    board.powerOn();
}

INSTANTIATE_TEST_SUITE_P(Boards, ConnectionInfo, testing::Values(BoardKind::oneChip, BoardKind::twoChip),
    boardKindName);

TEST(ChipCalls, SelfCalBracketNestsPerChip)
{
    lime::LMS7002M a, b;
    {
        // Depth goes up on construction and down on destruction, separately for each chip address:
        // 1, 2, 1, 0 for a, and 1, 0 for b.
        lime_compat::SelfCalState outer(&a);
        {
            lime_compat::SelfCalState inner(&a);
            lime_compat::SelfCalState other(&b);
            EXPECT_EQ(lime_compat::SelfCalDepth(&a), 2u);
            EXPECT_EQ(lime_compat::SelfCalDepth(&b), 1u);
        }
        EXPECT_EQ(lime_compat::SelfCalDepth(&a), 1u);
        EXPECT_EQ(lime_compat::SelfCalDepth(&b), 0u);
    }
    EXPECT_EQ(lime_compat::SelfCalDepth(&a), 0u);
}

} // namespace
} // namespace compat_test
