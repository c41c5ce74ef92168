#pragma once
// LimeSuite's own chip driver on a virtual board, opened the way the module
// opens one: through the connection registry and lime::LMS7_Device.

#include "virtual_board/board.hpp"
#include "virtual_board/virtual_board.hpp"

#include <ConnectionRegistry.h>
#include <LMS7002M.h>
#include <lms7_device.h>

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace chip_test {

inline lime::ConnectionHandle handleOf(const virtual_board::Board& board)
{
    lime::ConnectionHandle hint;
    hint.module = virtual_board::moduleName;
    hint.serial = board.serial();
    const auto handles = lime::ConnectionRegistry::findConnections(hint);
    if (handles.size() != 1)
        throw std::runtime_error("virtual board " + board.serial() + " not found");
    return handles.front();
}

// lime::LMS7_Device on one board, made by LimeSuite's own factory.
class LimeDevice
{
public:
    explicit LimeDevice(virtual_board::Board& board)
        : device(lime::LMS7_Device::CreateDevice(handleOf(board)))
    {
        if (!device)
            throw std::runtime_error("CreateDevice failed");
    }

    lime::LMS7_Device& operator*() { return *device; }
    lime::LMS7_Device* operator->() { return device.get(); }
    lime::LMS7002M& chip(unsigned index) { return *device->GetLMS(int(index)); }
    lime::IConnection& connection() { return *device->GetConnection(); }

private:
    std::unique_ptr<lime::LMS7_Device> device;
};

// One side (A or B) of one chip of one board.
struct ChipSide
{
    bool twoChipBoard;
    unsigned chip;
    bool sideB;

    virtual_board::Board& board() const
    {
        return twoChipBoard ? virtual_board::twoChipBoard() : virtual_board::oneChipBoard();
    }
    lime::LMS7002M::Channel channel() const { return sideB ? lime::LMS7002M::ChB : lime::LMS7002M::ChA; }
    int bank() const { return sideB ? 1 : 0; }
};

inline std::vector<ChipSide> everyChipSide()
{
    return {{false, 0, false}, {false, 0, true}, {true, 0, false},
            {true, 0, true},   {true, 1, false}, {true, 1, true}};
}

inline std::string chipSideName(const testing::TestParamInfo<ChipSide>& info)
{
    const ChipSide& side = info.param;
    return std::string(side.twoChipBoard ? "TwoChips" : "OneChip") + "_Chip" + std::to_string(side.chip)
        + (side.sideB ? "_B" : "_A");
}

// A chip as the module's start-up leaves it: reset, soft reset, defaults
// uploaded, clocks as the module sets them (EN_ADCCLKH_CLKGN 0,
// CLKH_OV_CLKL_CGEN 2, CGEN at 80 MHz), with the side under test active.
class StartedChip : public testing::TestWithParam<ChipSide>
{
protected:
    void SetUp() override
    {
        GetParam().board().powerOn();
        device = std::make_unique<LimeDevice>(GetParam().board());
        lms = &device->chip(GetParam().chip);
        ASSERT_EQ(lms->ResetChip(), 0);
        ASSERT_EQ(lms->SoftReset(), 0);
        ASSERT_EQ(lms->UploadAll(), 0);
        lms->Modify_SPI_Reg_bits(LMS7param(EN_ADCCLKH_CLKGN), 0);
        lms->Modify_SPI_Reg_bits(LMS7param(CLKH_OV_CLKL_CGEN), 2);
        ASSERT_EQ(lms->SetFrequencyCGEN(80e6), 0);
        selectSide();
    }

    void selectSide() { lms->SetActiveChannel(GetParam().channel()); }

    virtual_board::Board& board() { return GetParam().board(); }

    std::unique_ptr<LimeDevice> device;
    lime::LMS7002M* lms = nullptr;
};

} // namespace chip_test
