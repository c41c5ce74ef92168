// What the module relies on from LimeSuite's lime::LMS7002M, checked on
// every chip side of both virtual boards: clocks, rates, NCO, synthesizers,
// gain fields, DC removal, filters, calibrations, temperature and reset.

#include "chip_fixture.hpp"

#include "virtual_board/board.hpp"
#include "virtual_board/synth_math.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace chip_test {
namespace {

using lime::LMS7002M;

class ChipDriver : public StartedChip
{
};

INSTANTIATE_TEST_SUITE_P(EveryChipSide, ChipDriver, testing::ValuesIn(everyChipSide()), chipSideName);

TEST_P(ChipDriver, StartUpLeavesClocksAtEightyMegahertz)
{
    EXPECT_EQ(lms->Get_SPI_Reg_bits(LMS7param(EN_ADCCLKH_CLKGN), true), 0);
    EXPECT_EQ(lms->Get_SPI_Reg_bits(LMS7param(CLKH_OV_CLKL_CGEN), true), 2);
    EXPECT_NEAR(lms->GetFrequencyCGEN(), 80e6, 1.0);
    EXPECT_TRUE(lms->GetCGENLocked());
    EXPECT_NEAR(lms->GetReferenceClk_TSP(true), 20e6, 1.0);
    EXPECT_NEAR(lms->GetReferenceClk_TSP(false), 20e6, 1.0);
}

TEST_P(ChipDriver, ClockGeneratorLocksAcrossItsRange)
{
    // One step of the 20-bit fraction at the output, for the dividers used here.
    const double resolution = 30.72e6 / 4 / 1048576;
    for (double frequency : {80e6, 240e6, 491.52e6, 640e6})
    {
        SCOPED_TRACE(frequency);
        ASSERT_EQ(lms->SetFrequencyCGEN(frequency), 0);
        EXPECT_NEAR(lms->GetFrequencyCGEN(), frequency, resolution);
        EXPECT_TRUE(lms->GetCGENLocked());
    }
}

TEST_P(ChipDriver, ClockGeneratorLockReportsTheComparators)
{
    // A capacitor setting far from the tuned one leaves the VCO off target.
    lms->Modify_SPI_Reg_bits(LMS7param(CSW_VCO_CGEN), 250);
    EXPECT_FALSE(lms->GetCGENLocked());
    ASSERT_EQ(lms->SetFrequencyCGEN(80e6), 0);
    lms->Modify_SPI_Reg_bits(LMS7param(PD_VCO_CGEN), 1);
    EXPECT_FALSE(lms->GetCGENLocked());
}

struct InterfaceCase
{
    double cgenHz;
    uint8_t interpolation, decimation;
    double txRateHz, rxRateHz;
};

TEST_P(ChipDriver, InterfaceFrequencyGivesTheSampleRate)
{
    const InterfaceCase cases[] = {
        {640e6, 3, 3, 10e6, 10e6},
        {640e6, 1, 2, 40e6, 20e6},
        {80e6, 0, 0, 10e6, 10e6},
        {491.52e6, 2, 4, 15.36e6, 3.84e6},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.cgenHz);
        SCOPED_TRACE(int(c.interpolation));
        ASSERT_EQ(lms->SetFrequencyCGEN(c.cgenHz), 0);
        ASSERT_EQ(lms->SetInterfaceFrequency(c.cgenHz, c.interpolation, c.decimation), 0);
        EXPECT_NEAR(lms->GetSampleRate(true, GetParam().channel()), c.txRateHz, 1.0);
        EXPECT_NEAR(lms->GetSampleRate(false, GetParam().channel()), c.rxRateHz, 1.0);
    }
}

// The data plane derives its clocks from the registers with the board's
// formulas: they must say what LimeSuite's driver says.
TEST_P(ChipDriver, BoardFormulasAgreeWithTheDriver)
{
    const virtual_board::RegisterReader registers = [this](uint16_t address, int bank) {
        return board().chipRegister(GetParam().chip, address, bank);
    };
    const auto channel = GetParam().channel();
    for (const auto& c : {InterfaceCase{640e6, 3, 3, 0, 0}, InterfaceCase{491.52e6, 2, 4, 0, 0}})
    {
        SCOPED_TRACE(c.cgenHz);
        ASSERT_EQ(lms->SetFrequencyCGEN(c.cgenHz), 0);
        ASSERT_EQ(lms->SetInterfaceFrequency(c.cgenHz, c.interpolation, c.decimation), 0);
        ASSERT_EQ(lms->SetFrequencySX(false, 433.92e6), 0);
        ASSERT_EQ(lms->SetFrequencySX(true, 2.45e9), 0);
        EXPECT_DOUBLE_EQ(virtual_board::cgenOutputHz(registers), lms->GetFrequencyCGEN());
        for (bool tx : {false, true})
        {
            EXPECT_DOUBLE_EQ(virtual_board::tspClockHz(registers, tx), lms->GetReferenceClk_TSP(tx));
            EXPECT_DOUBLE_EQ(virtual_board::sxOutputHz(registers, tx), lms->GetFrequencySX(tx));
            EXPECT_DOUBLE_EQ(virtual_board::interfaceSampleRateHz(registers, tx, GetParam().bank()),
                             lms->GetSampleRate(tx, channel));
        }
    }
}

TEST_P(ChipDriver, NcoWordRoundTripsToTheClockResolution)
{
    for (bool tx : {false, true})
    {
        const double tsp = lms->GetReferenceClk_TSP(tx);
        const double resolution = tsp / 4294967296.0;
        for (double frequency : {0.0, 1e3, 1.25e6, 7.3e6, tsp / 2})
        {
            SCOPED_TRACE(frequency);
            ASSERT_EQ(lms->SetNCOFrequency(tx, 0, frequency), 0);
            EXPECT_NEAR(lms->GetNCOFrequency(tx, 0, true), frequency, resolution);
        }
    }
}

TEST_P(ChipDriver, NcoRefusesMoreThanHalfTheClockAndKeepsItsWord)
{
    for (bool tx : {false, true})
    {
        const double tsp = lms->GetReferenceClk_TSP(tx);
        ASSERT_EQ(lms->SetNCOFrequency(tx, 0, 3e6), 0);
        EXPECT_NE(lms->SetNCOFrequency(tx, 0, tsp / 2 + 1e3), 0);
        EXPECT_NE(lms->SetNCOFrequency(tx, 0, -1e6), 0);
        EXPECT_NEAR(lms->GetNCOFrequency(tx, 0, true), 3e6, tsp / 4294967296.0);
    }
}

TEST_P(ChipDriver, SynthesizersLockAndReadBackAcrossTheRange)
{
    for (bool tx : {false, true})
        for (double frequency : {30e6, 100e6, 433.92e6, 1e9, 1.9e9, 2.4e9, 3.5e9, 3.8e9})
        {
            SCOPED_TRACE(tx ? "SXT" : "SXR");
            SCOPED_TRACE(frequency);
            ASSERT_EQ(lms->SetFrequencySX(tx, frequency), 0);
            EXPECT_TRUE(lms->GetSXLocked(tx));
            EXPECT_NEAR(lms->GetFrequencySX(tx), frequency, 30.0);
        }
}

TEST_P(ChipDriver, SynthesizerLockReportsTheComparators)
{
    ASSERT_EQ(lms->SetFrequencySX(false, 1e9), 0);
    ASSERT_EQ(lms->SetFrequencySX(true, 2e9), 0);
    lms->SetActiveChannel(LMS7002M::ChSXT);
    lms->Modify_SPI_Reg_bits(LMS7param(CSW_VCO), 0);
    EXPECT_FALSE(lms->GetSXLocked(true));
    EXPECT_TRUE(lms->GetSXLocked(false)) << "SXR has its own bank";
    EXPECT_NE(lms->SetFrequencySX(false, 20e6), 0) << "below the VCOs' reach";
}

TEST_P(ChipDriver, GainFieldsReadBackWhatWasWritten)
{
    struct FieldCase
    {
        const LMS7Parameter& field;
        uint16_t values[3];
    };
    const FieldCase cases[] = {
        {LMS7param(G_LNA_RFE), {2, 9, 15}},
        {LMS7param(G_TIA_RFE), {1, 2, 3}},
        {LMS7param(G_PGA_RBB), {0, 12, 31}},
        {LMS7param(RCC_CTL_PGA_RBB), {16, 23, 31}},
        {LMS7param(CG_IAMP_TBB), {1, 37, 63}},
        {LMS7param(LOSS_LIN_TXPAD_TRF), {0, 10, 31}},
        {LMS7param(LOSS_MAIN_TXPAD_TRF), {0, 10, 31}},
    };
    for (const auto& c : cases)
        for (uint16_t value : c.values)
        {
            SCOPED_TRACE(c.field.name);
            SCOPED_TRACE(value);
            ASSERT_EQ(lms->Modify_SPI_Reg_bits(c.field, value), 0);
            EXPECT_EQ(lms->Get_SPI_Reg_bits(c.field, true), value);
            EXPECT_EQ(board().chipRegister(GetParam().chip, c.field.address, GetParam().bank())
                          >> c.field.lsb & ((1u << (c.field.msb - c.field.lsb + 1)) - 1),
                      value)
                << "the value reached the active side's bank";
        }
}

TEST_P(ChipDriver, RxDcRemovalFollowsItsSetting)
{
    for (bool enable : {true, false, true})
    {
        lms->SetRxDCRemoval(enable);
        EXPECT_EQ(lms->GetRxDCRemoval(), enable);
    }
}

TEST_P(ChipDriver, FilterTuningsSucceedInRangeAndRefuseOutside)
{
    for (double bandwidth : {1.4e6, 5e6, 20e6, 60e6, 130e6})
    {
        SCOPED_TRACE(bandwidth);
        EXPECT_EQ(lms->TuneRxFilter(bandwidth), 0);
    }
    for (double bandwidth : {5e6, 20e6, 50e6, 130e6})
    {
        SCOPED_TRACE(bandwidth);
        EXPECT_EQ(lms->TuneTxFilter(bandwidth), 0);
    }
    EXPECT_NE(lms->TuneRxFilter(1e6), 0);
    EXPECT_NE(lms->TuneTxFilter(200e6), 0);
}

TEST_P(ChipDriver, FilterTuningSetsTheFiltersForTheBandwidth)
{
    ASSERT_EQ(lms->TuneRxFilter(5e6), 0);
    const auto narrowCapacitor = lms->Get_SPI_Reg_bits(LMS7param(C_CTL_LPFL_RBB), true);
    EXPECT_EQ(lms->Get_SPI_Reg_bits(LMS7param(PD_LPFL_RBB), true), 0) << "low band filter in use";
    ASSERT_EQ(lms->TuneRxFilter(10e6), 0);
    EXPECT_LT(lms->Get_SPI_Reg_bits(LMS7param(C_CTL_LPFL_RBB), true), narrowCapacitor);
    ASSERT_EQ(lms->TuneRxFilter(60e6), 0);
    EXPECT_EQ(lms->Get_SPI_Reg_bits(LMS7param(PD_LPFH_RBB), true), 0) << "high band filter in use";
    EXPECT_EQ(lms->Get_SPI_Reg_bits(LMS7param(PD_LPFL_RBB), true), 1);
}

TEST_P(ChipDriver, McuIsProgrammedOnceAndThenReused)
{
    size_t programWords = 0;
    board().setSpiObserver([&](size_t chip, bool write, uint16_t address, uint16_t) {
        if (chip == GetParam().chip && write && address == 0x0004)
            ++programWords;
    });
    ASSERT_EQ(lms->TuneRxFilter(10e6), 0);
    EXPECT_EQ(programWords, 16384u) << "one 16 KB image through the SPI programming port";
    EXPECT_TRUE(board().mcuProgrammed(GetParam().chip));
    ASSERT_EQ(lms->TuneTxFilter(10e6), 0);
    ASSERT_EQ(lms->CalibrateRx(10e6), 0);
    EXPECT_EQ(programWords, 16384u) << "the running image answers its program id";
    board().setSpiObserver(nullptr);
}

TEST_P(ChipDriver, McuProxiesTheRssiDcRegisters)
{
    // 0x0640/0x0641 are reached only through MCU procedures 7 and 8.
    for (uint16_t value : {uint16_t(0x00A4), uint16_t(0x1234)})
    {
        EXPECT_EQ(lms->SPI_write(0x0641, value), 0);
        EXPECT_EQ(lms->SPI_read(0x0641, true), value);
    }
}

TEST_P(ChipDriver, CalibrationsSucceedAndLeaveTheirCorrections)
{
    ASSERT_EQ(lms->SetFrequencySX(false, 1e9), 0);
    ASSERT_EQ(lms->SetFrequencySX(true, 1.01e9), 0);
    selectSide();
    ASSERT_EQ(lms->CalibrateRx(10e6), 0);
    ASSERT_EQ(lms->CalibrateTx(10e6), 0);
    const bool corrected = lms->Get_SPI_Reg_bits(LMS7param(GCORRI_RXTSP), true) != 2047
        || lms->Get_SPI_Reg_bits(LMS7param(GCORRQ_RXTSP), true) != 2047;
    EXPECT_TRUE(corrected) << "RX gain correction written";
    EXPECT_NE(lms->Get_SPI_Reg_bits(LMS7param(IQCORR_TXTSP), true), 0) << "TX phase correction written";
    const uint16_t dcRegister = GetParam().sideB ? 0x05C5 : 0x05C3; // DC_TXBI / DC_TXAI
    EXPECT_NE(board().chipRegister(GetParam().chip, dcRegister) & 0x07FF, 0) << "TX DC DAC loaded";
}

TEST_P(ChipDriver, CalibrationsNeedOneSideSelected)
{
    lms->Modify_SPI_Reg_bits(LMS7param(MAC), 3);
    EXPECT_NE(lms->CalibrateRx(10e6), 0);
    EXPECT_NE(lms->CalibrateTx(10e6), 0);
}

TEST_P(ChipDriver, TxGainCalibrationFindsAReferenceAndRestoresTheClock)
{
    ASSERT_EQ(lms->CalibrateTxGain(0, nullptr), 0);
    const auto reference = lms->Get_SPI_Reg_bits(LMS7param(CG_IAMP_TBB), true);
    EXPECT_GT(reference, 1);
    EXPECT_LT(reference, 63) << "the loopback RSSI reached full scale before the top setting";
    EXPECT_NEAR(lms->GetFrequencyCGEN(), 80e6, 1.0);
    EXPECT_TRUE(lms->GetCGENLocked());
}

TEST_P(ChipDriver, TemperatureIsPlausible)
{
    const double temperature = lms->GetTemperature();
    EXPECT_GE(temperature, 40.0);
    EXPECT_LE(temperature, 50.0);
}

TEST_P(ChipDriver, ChipResetFaultFailsResetChipOnce)
{
    board().faults().failChipResets(1);
    EXPECT_NE(lms->ResetChip(), 0);
    EXPECT_EQ(lms->ResetChip(), 0);
}

} // namespace
} // namespace chip_test

namespace chip_test {
namespace {

// Sweeps look for holes between the table's points: at the VCO band edges
// and where the driver changes dividers. One chip side is enough: every side
// runs the same model.
class TuningSweep : public StartedChip
{
};

INSTANTIATE_TEST_SUITE_P(OneSide, TuningSweep, testing::Values(ChipSide{false, 0, false}), chipSideName);

TEST_P(TuningSweep, SynthesizersLockEverywhereFromThirtyMegahertzToThreePointEightGigahertz)
{
    for (bool tx : {false, true})
        for (double frequency = 30e6; frequency <= 3.8e9; frequency *= 1.01)
        {
            ASSERT_EQ(lms->SetFrequencySX(tx, frequency), 0) << frequency;
            ASSERT_TRUE(lms->GetSXLocked(tx)) << frequency;
        }
}

TEST_P(TuningSweep, ClockGeneratorLocksEverywhereUpToSevenHundredMegahertz)
{
    for (double frequency = 4e6; frequency <= 700e6; frequency *= 1.02)
    {
        ASSERT_EQ(lms->SetFrequencyCGEN(frequency), 0) << frequency;
        ASSERT_TRUE(lms->GetCGENLocked()) << frequency;
    }
}

} // namespace
} // namespace chip_test
