// The virtual boards as LimeSuite's registry and device factory see them:
// discovery, identity, board class, and the faults a test can arm.

#include "chip_fixture.hpp"

#include "virtual_board/board.hpp"
#include "virtual_board/virtual_board.hpp"

#include <ConnectionRegistry.h>
#include <LMSBoards.h>
#include <LimeSuite.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace chip_test {
namespace {

using virtual_board::oneChipBoard;
using virtual_board::twoChipBoard;

class BoardTest : public testing::Test
{
protected:
    void SetUp() override
    {
        for (auto* board : virtual_board::allBoards())
            board->powerOn();
    }
};

std::vector<std::string> serialsFound(const lime::ConnectionHandle& hint)
{
    std::vector<std::string> serials;
    for (const auto& handle : lime::ConnectionRegistry::findConnections(hint))
        if (handle.module == virtual_board::moduleName)
            serials.push_back(handle.serial);
    return serials;
}

lime::ConnectionHandle hint(const std::string& module, const std::string& serial = "", long long index = -1)
{
    lime::ConnectionHandle h;
    h.module = module;
    h.serial = serial;
    h.index = index;
    return h;
}

TEST_F(BoardTest, DiscoveryAnswersOnlyHintsNamingTheModule)
{
    const std::string one = oneChipBoard().serial(), two = twoChipBoard().serial();
    struct Case
    {
        lime::ConnectionHandle hint;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {hint(""), {}},
        {hint("FX3"), {}},
        {hint("Virtual"), {}},
        {hint("virtual"), {one, two}},
        {hint("virtual", one), {one}},
        {hint("virtual", "1C0DE0"), {two}}, // a serial matches boards containing it
        {hint("virtual", "", 1), {two}},
        {hint("virtual", one, 1), {}},
        {hint("virtual", "FFFF"), {}},
        {hint("virtual", "", 7), {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.hint.serialize());
        EXPECT_EQ(serialsFound(c.hint), c.expected);
    }
}

TEST_F(BoardTest, BoardsHaveDistinctSixtyFourBitSerials)
{
    const auto one = oneChipBoard().deviceInfo(), two = twoChipBoard().deviceInfo();
    EXPECT_NE(one.boardSerialNumber, two.boardSerialNumber);
    EXPECT_GT(one.boardSerialNumber >> 32, 0u) << "one serial needs more than 32 bits";
    EXPECT_EQ(oneChipBoard().serial(), "0009072C02872A13");
    for (const auto* board : virtual_board::allBoards())
    {
        const auto info = board->deviceInfo();
        EXPECT_EQ(std::stoull(board->serial(), nullptr, 16), info.boardSerialNumber);
        EXPECT_FALSE(info.firmwareVersion.empty());
        EXPECT_FALSE(info.gatewareVersion.empty());
        EXPECT_FALSE(info.gatewareRevision.empty());
        EXPECT_FALSE(info.hardwareVersion.empty());
    }
}

TEST_F(BoardTest, DeviceFactoryPicksTheBoardClassTheBoardResembles)
{
    EXPECT_EQ(oneChipBoard().deviceInfo().deviceName, lime::GetDeviceName(lime::LMS_DEV_LIMESDR));
    EXPECT_EQ(twoChipBoard().deviceInfo().deviceName, lime::GetDeviceName(lime::LMS_DEV_LIMESDR_QPCIE));
    LimeDevice usb(oneChipBoard());
    EXPECT_EQ(usb->GetNumChannels(), 2u) << "LimeSDR-USB class";
    EXPECT_NEAR(usb->GetClockFreq(LMS_CLOCK_REF), 30.72e6, 1.0) << "reference found by DetectRefClk";
    LimeDevice qpcie(twoChipBoard());
    EXPECT_EQ(qpcie->GetNumChannels(), 5u) << "LimeSDR-QPCIe class: two chips and its ADC/DAC";
    EXPECT_NE(qpcie->GetLMS(1), nullptr);
}

TEST_F(BoardTest, OpeningFaultGivesNoConnectionOnce)
{
    twoChipBoard().faults().failOpenings(1);
    EXPECT_EQ(lime::ConnectionRegistry::makeConnection(handleOf(twoChipBoard())), nullptr);
    auto* other = lime::ConnectionRegistry::makeConnection(handleOf(oneChipBoard()));
    EXPECT_NE(other, nullptr) << "faults belong to one board";
    lime::ConnectionRegistry::freeConnection(other);
    auto* connection = lime::ConnectionRegistry::makeConnection(handleOf(twoChipBoard()));
    ASSERT_NE(connection, nullptr);
    EXPECT_TRUE(connection->IsOpen());
    lime::ConnectionRegistry::freeConnection(connection);
}

TEST_F(BoardTest, ChipIndexTheBoardLacksFailsEverySpiCall)
{
    struct Case
    {
        virtual_board::Board& board;
        unsigned missingChip;
    };
    for (const Case& c : {Case{oneChipBoard(), 1}, Case{twoChipBoard(), 2}})
    {
        LimeDevice device(c.board);
        const uint32_t write = 1u << 31 | 0x0020u << 16 | 0xFFFD;
        const uint32_t read = 0x002Fu << 16;
        uint32_t answer = 0;
        EXPECT_NE(device.connection().WriteLMS7002MSPI(&write, 1, c.missingChip), 0);
        EXPECT_NE(device.connection().ReadLMS7002MSPI(&read, &answer, 1, c.missingChip), 0);
        EXPECT_NE(device.connection().DeviceReset(int(c.missingChip)), 0);
        EXPECT_EQ(device.connection().ReadLMS7002MSPI(&read, &answer, 1, c.missingChip - 1), 0);
        EXPECT_EQ(answer, 0x3841u);
    }
}

TEST_F(BoardTest, SpiFaultFailsTheNextTransactionsOnly)
{
    LimeDevice device(oneChipBoard());
    lime::LMS7002M& lms = device.chip(0);
    ASSERT_EQ(lms.Modify_SPI_Reg_bits(LMS7param(G_PGA_RBB), 5), 0);
    oneChipBoard().faults().failSpiTransactions(2);
    EXPECT_NE(lms.SPI_write(0x0119, 0x0007), 0);
    EXPECT_NE(lms.SPI_write(0x0119, 0x0007), 0);
    EXPECT_EQ(oneChipBoard().chipRegister(0, 0x0119) & 0x1F, 5) << "a failed write transfers nothing";
    EXPECT_EQ(lms.Modify_SPI_Reg_bits(LMS7param(G_PGA_RBB), 9), 0);
    EXPECT_EQ(lms.Get_SPI_Reg_bits(LMS7param(G_PGA_RBB), true), 9);
}

TEST_F(BoardTest, CountersCountSpiTransactionsAndPowerOnClearsThem)
{
    LimeDevice device(twoChipBoard());
    twoChipBoard().resetCounters();
    const uint32_t reads[3] = {0x002Fu << 16, 0x0020u << 16, 0x0086u << 16};
    uint32_t answers[3];
    ASSERT_EQ(device.connection().ReadLMS7002MSPI(reads, answers, 3, 1), 0);
    ASSERT_EQ(device.connection().WriteLMS7002MSPI(reads, 1, 0), 0);
    EXPECT_EQ(twoChipBoard().spiTransactions(), 2u);
    EXPECT_EQ(twoChipBoard().spiWords(), 4u);
    twoChipBoard().powerOn();
    EXPECT_EQ(twoChipBoard().spiTransactions(), 0u);
}

} // namespace
} // namespace chip_test
