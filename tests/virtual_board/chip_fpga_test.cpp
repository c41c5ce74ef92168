// The FPGA registers LimeSuite's FPGA code uses, through its own lime::FPGA
// and lime::LMS7_Device on the virtual boards.

#include "chip_fixture.hpp"

#include "virtual_board/board.hpp"

#include <FPGA_common.h>

#include <gtest/gtest.h>

namespace chip_test {
namespace {

using virtual_board::oneChipBoard;
using virtual_board::twoChipBoard;

class FpgaRegisters : public testing::Test
{
protected:
    void SetUp() override
    {
        for (auto* board : virtual_board::allBoards())
            board->powerOn();
        device = std::make_unique<LimeDevice>(twoChipBoard());
        fpga.SetConnection(&device->connection());
    }

    std::unique_ptr<LimeDevice> device;
    lime::FPGA fpga;
};

TEST_F(FpgaRegisters, ReferenceClockIsDetected)
{
    EXPECT_DOUBLE_EQ(fpga.DetectRefClk(100.6e6), 30.72e6);
}

TEST_F(FpgaRegisters, StreamControlActsOnTheSelectedChip)
{
    for (unsigned chip : {0u, 1u})
    {
        SCOPED_TRACE(chip);
        ASSERT_EQ(fpga.WriteRegister(0xFFFF, 1u << chip), 0);
        ASSERT_EQ(fpga.StartStreaming(), 0);
        EXPECT_EQ(twoChipBoard().fpgaRegister(chip, 0x000A) & 1, 1);
        EXPECT_EQ(twoChipBoard().fpgaRegister(1 - chip, 0x000A) & 1, 0);
        ASSERT_EQ(fpga.StopStreaming(), 0);
        EXPECT_EQ(twoChipBoard().fpgaRegister(chip, 0x000A) & 3, 0);
    }
}

TEST_F(FpgaRegisters, InterfaceRegistersAreKeptPerChip)
{
    struct Case
    {
        uint32_t address, chip0, chip1;
    };
    const Case cases[] = {{0x0007, 1, 3}, {0x0008, 0x0102, 0x0100}, {0x0009, 0, 1}};
    for (const auto& c : cases)
    {
        fpga.WriteRegister(0xFFFF, 1);
        fpga.WriteRegister(c.address, c.chip0);
        fpga.WriteRegister(0xFFFF, 2);
        fpga.WriteRegister(c.address, c.chip1);
        EXPECT_EQ(twoChipBoard().fpgaRegister(0, uint16_t(c.address)), c.chip0);
        EXPECT_EQ(twoChipBoard().fpgaRegister(1, uint16_t(c.address)), c.chip1);
        EXPECT_EQ(fpga.ReadRegister(c.address), int(c.chip1));
    }
}

TEST_F(FpgaRegisters, UnknownRegistersReadBackAndIdentityIsReadOnly)
{
    for (uint32_t address : {0x0017u, 0x00C0u, 0x1234u, 0xFFFEu})
    {
        ASSERT_EQ(fpga.WriteRegister(address, 0xBEEF), 0);
        EXPECT_EQ(fpga.ReadRegister(address), 0xBEEF) << address;
    }
    const int boardId = fpga.ReadRegister(0x0000);
    fpga.WriteRegister(0x0000, 0x7777);
    EXPECT_EQ(fpga.ReadRegister(0x0000), boardId);
}

TEST_F(FpgaRegisters, InterfacePllsAreProgrammedOnBothBoardClasses)
{
    LimeDevice usb(oneChipBoard());
    for (LimeDevice* board : {&usb, device.get()})
    {
        lime::LMS7002M& lms = board->chip(0);
        ASSERT_EQ(lms.SetFrequencyCGEN(80e6), 0);
        ASSERT_EQ(lms.SetInterfaceFrequency(80e6, 0, 0), 0);
        EXPECT_EQ((*board)->SetFPGAInterfaceFreq(0, 0), 0);
    }
    EXPECT_EQ(twoChipBoard().fpgaRegister(0, 0x0021) & 0x1, 1) << "PLL done, not busy";
    EXPECT_NE(twoChipBoard().fpgaRegister(0, 0x0022), 0) << "PLLs locked";
}

TEST_F(FpgaRegisters, AddressesBeyondSixteenBitsAreRefused)
{
    const uint32_t addresses[2] = {0x0017, 0x10017};
    const uint32_t values[2] = {1, 2};
    uint32_t read[2] = {};
    EXPECT_NE(device->connection().WriteRegisters(addresses, values, 2), 0);
    EXPECT_NE(device->connection().ReadRegisters(addresses, read, 2), 0);
    EXPECT_EQ(fpga.ReadRegister(0x0017), 0) << "a refused call writes nothing";
}

TEST_F(FpgaRegisters, FpgaFaultFailsTheNextAccessesOnly)
{
    twoChipBoard().faults().failFpgaAccesses(1);
    EXPECT_EQ(fpga.ReadRegister(0x0000), -1);
    EXPECT_EQ(fpga.WriteRegister(0x0017, 5), 0);
    EXPECT_EQ(fpga.ReadRegister(0x0017), 5);
}

} // namespace
} // namespace chip_test
