// The LMS7002M register model, driven word by word through the connection
// the way LimeSuite's driver drives it: channel banks, read-only and status
// bits, the write-word format, and the resets.

#include "chip_fixture.hpp"

#include "virtual_board/board.hpp"
#include "virtual_board/power_on_values.hpp"

#include <gtest/gtest.h>

namespace chip_test {
namespace {

// Raw SPI to one chip of an open connection.
class Spi
{
public:
    Spi(lime::IConnection& connection, unsigned chip) : connection(connection), chip(chip) {}

    void write(uint16_t address, uint16_t value, bool writeBit = true)
    {
        const uint32_t word = (writeBit ? 1u << 31 : 0u) | uint32_t(address) << 16 | value;
        ASSERT_EQ(connection.WriteLMS7002MSPI(&word, 1, chip), 0);
    }

    uint16_t read(uint16_t address)
    {
        const uint32_t request = uint32_t(address) << 16;
        uint32_t answer = 0;
        EXPECT_EQ(connection.ReadLMS7002MSPI(&request, &answer, 1, chip), 0);
        return uint16_t(answer);
    }

    void selectMac(unsigned mac) { write(0x0020, uint16_t(0xFFFC | mac)); }

private:
    lime::IConnection& connection;
    unsigned chip;
};

class ChipRegisters : public testing::TestWithParam<ChipSide>
{
protected:
    void SetUp() override
    {
        board().powerOn();
        device = std::make_unique<LimeDevice>(board());
        spi = std::make_unique<Spi>(device->connection(), GetParam().chip);
    }

    virtual_board::Board& board() { return GetParam().board(); }
    uint16_t bankA(uint16_t address) { return board().chipRegister(GetParam().chip, address, 0); }
    uint16_t bankB(uint16_t address) { return board().chipRegister(GetParam().chip, address, 1); }

    std::unique_ptr<LimeDevice> device;
    std::unique_ptr<Spi> spi;
};

// One side per chip is enough here: the banks are the chip's, not a side's.
std::vector<ChipSide> everyChip()
{
    return {{false, 0, false}, {true, 0, false}, {true, 1, false}};
}

INSTANTIATE_TEST_SUITE_P(EveryChip, ChipRegisters, testing::ValuesIn(everyChip()), chipSideName);

TEST_P(ChipRegisters, MacSelectsTheBanksWrittenAndRead)
{
    struct Case
    {
        unsigned mac;
        bool writesA, writesB;
    };
    const Case cases[] = {{0, false, false}, {1, true, false}, {2, false, true}, {3, true, true}};
    for (uint16_t address : {uint16_t(0x0113), uint16_t(0x011E), uint16_t(0x0403)}) // RFE, SX, RxTSP
        for (const auto& c : cases)
        {
            SCOPED_TRACE(address);
            SCOPED_TRACE(c.mac);
            spi->selectMac(3);
            spi->write(address, 0x1111);
            spi->selectMac(c.mac);
            spi->write(address, 0x2222);
            EXPECT_EQ(bankA(address), c.writesA ? 0x2222 : 0x1111);
            EXPECT_EQ(bankB(address), c.writesB ? 0x2222 : 0x1111);
            // Reads come from bank B only when MAC selects B alone.
            EXPECT_EQ(spi->read(address), c.mac == 2 ? bankB(address) : bankA(address));
        }
}

TEST_P(ChipRegisters, RegistersBelowTheChannelSpaceIgnoreMac)
{
    spi->selectMac(2);
    spi->write(0x0089, 0x1234);
    spi->selectMac(1);
    EXPECT_EQ(spi->read(0x0089), 0x1234);
    spi->selectMac(0);
    spi->write(0x0089, 0x4321);
    EXPECT_EQ(spi->read(0x0089), 0x4321);
}

TEST_P(ChipRegisters, ReadOnlyAndStatusBitsIgnoreWrites)
{
    spi->write(0x002F, 0x0000);
    EXPECT_EQ(spi->read(0x002F), 0x3841) << "version 7, revision 1, mask 1";
    const uint16_t signature = spi->read(0x00A9);
    spi->write(0x00A9, uint16_t(~signature));
    EXPECT_EQ(spi->read(0x00A9), signature);
    spi->write(0x0086, 0x0006); // CGEN VCO and comparator powered down
    spi->write(0x008C, 0xF000);
    EXPECT_EQ(spi->read(0x008C) & 0xF000, 0) << "comparators of a powered-down VCO read 0";
    spi->write(0x00A8, 0xFF80);
    EXPECT_EQ(spi->read(0x00A8) & 0xFF80, 0);
}

TEST_P(ChipRegisters, EveryWordOfAWriteCallIsAWrite)
{
    spi->selectMac(1);
    spi->write(0x0119, 0x0015, false);
    EXPECT_EQ(spi->read(0x0119), 0x0015);
}

TEST_P(ChipRegisters, ReadsMayAnswerInPlace)
{
    spi->write(0x0087, 0xABCD);
    uint32_t words[2] = {0x0087u << 16, 0x002Fu << 16};
    ASSERT_EQ(device->connection().ReadLMS7002MSPI(words, words, 2, GetParam().chip), 0);
    EXPECT_EQ(words[0], 0xABCDu);
    EXPECT_EQ(words[1], 0x3841u);
}

TEST_P(ChipRegisters, HardwareResetRestoresPowerOnValues)
{
    // What the chip answers at power-on, status bits included.
    std::vector<uint16_t> powerOn[2];
    for (int bank : {0, 1})
        for (uint16_t address = 0; address < 0x0700; ++address)
            powerOn[bank].push_back(board().chipRegister(GetParam().chip, address, bank));

    spi->selectMac(3);
    for (uint16_t address : {uint16_t(0x0087), uint16_t(0x0113), uint16_t(0x011E), uint16_t(0x0241)})
        spi->write(address, 0x5A5A);
    ASSERT_EQ(device->chip(GetParam().chip).TuneRxFilter(10e6), 0);
    ASSERT_TRUE(board().mcuProgrammed(GetParam().chip));
    ASSERT_EQ(device->connection().DeviceReset(int(GetParam().chip)), 0);

    for (int bank : {0, 1})
        for (uint16_t address = 0; address < 0x0700; ++address)
            ASSERT_EQ(board().chipRegister(GetParam().chip, address, bank), powerOn[bank][address])
                << "bank " << bank << " address " << address;
    EXPECT_EQ(powerOn[0][0x0020], 0xFFFF);
    EXPECT_FALSE(board().mcuProgrammed(GetParam().chip)) << "the MCU's SRAM program is gone";
}

TEST_P(ChipRegisters, SoftResetRestoresChannelConfigurationOnly)
{
    spi->selectMac(3);
    spi->write(0x0113, 0x0001); // RFE
    spi->write(0x0241, 0x0001); // TX NCO
    spi->write(0x011E, 0x0984); // SX
    spi->write(0x0089, 0x1078); // CGEN
    lime::LMS7002M& lms = device->chip(GetParam().chip);
    ASSERT_EQ(lms.SoftReset(), 0);
    for (int bank : {0, 1})
    {
        EXPECT_EQ(board().chipRegister(GetParam().chip, 0x0113, bank), virtual_board::powerOnValues(bank)[0x0113]);
        EXPECT_EQ(board().chipRegister(GetParam().chip, 0x0241, bank), virtual_board::powerOnValues(bank)[0x0241]);
        EXPECT_EQ(board().chipRegister(GetParam().chip, 0x011E, bank), 0x0984);
    }
    EXPECT_EQ(bankA(0x0089), 0x1078);
    EXPECT_EQ(spi->read(0x0020), 0xFFFF) << "the driver writes the reset register back";
}

TEST_P(ChipRegisters, TemperatureSensorNeedsItsAdcCalibration)
{
    spi->write(0x0602, 0x0000); // RSSI_BIAS 0: the ADC has not settled
    EXPECT_EQ(spi->read(0x0601) & 0x20, 0);
    spi->write(0x0602, 31 << 9);
    EXPECT_EQ(spi->read(0x0601) & 0x20, 0x20);
}

} // namespace
} // namespace chip_test
