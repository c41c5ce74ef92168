#pragma once
// Fixtures for in-process tests of the device: a virtual board at power-on
// and a device made on it the way an application makes one, through
// uhd::device::make, which finds the registration linked into the test.
//
// Never set UHD_MODULE_PATH in a test that uses these: the module would
// bring a second, separate copy of the virtual board.

#include "device/vozodud_impl.hpp"
#include "virtual_board/board.hpp"
#include "virtual_board/virtual_board.hpp"

#include <gtest/gtest.h>
#include <uhd/device.hpp>
#include <uhd/property_tree.hpp>
#include <uhd/types/device_addr.hpp>
#include <uhd/usrp/multi_usrp.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace vozodud_test {

enum class BoardKind { oneChip, twoChip };

inline virtual_board::Board& boardOf(BoardKind kind)
{
    return kind == BoardKind::oneChip ? virtual_board::oneChipBoard()
                                      : virtual_board::twoChipBoard();
}

// For INSTANTIATE_TEST_SUITE_P(..., testing::Values(...), boardKindName).
inline std::string boardKindName(const testing::TestParamInfo<BoardKind>& info)
{
    return info.param == BoardKind::oneChip ? "OneChip" : "TwoChips";
}

// The address that names one virtual board, plus optional device arguments
// ("master_clock_rate=61.44e6,ignore-cal-file").
inline uhd::device_addr_t deviceArgs(BoardKind kind, const std::string& extraArgs = "")
{
    uhd::device_addr_t args(extraArgs);
    // Naming the type keeps UHD's finders of other USRP kinds, which wait
    // out network broadcasts, out of every make.
    args["type"] = "b200";
    args["module"] = virtual_board::moduleName;
    args["serial"] = boardOf(kind).serial();
    return args;
}

struct CapturedCall
{
    std::string output;       // what the call wrote to standard output
    std::exception_ptr error; // what it threw, if anything
};

// Runs the call with standard output captured; an exception is kept, not
// thrown, so a test can check what was printed before the failure.
template <typename Call>
CapturedCall captureStdout(Call&& call)
{
    CapturedCall captured;
    testing::internal::CaptureStdout();
    try {
        std::forward<Call>(call)();
    } catch (...) {
        captured.error = std::current_exception();
    }
    captured.output = testing::internal::GetCapturedStdout();
    return captured;
}

// The text of a captured exception, "" when there was none.
inline std::string errorText(const std::exception_ptr& error)
{
    if (!error)
        return "";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "(not a std::exception)";
    }
}

// A board at power-on, with no device on it. Parameterised by board.
class BoardFixture : public testing::TestWithParam<BoardKind>
{
protected:
    void SetUp() override { board().powerOn(); }

    BoardKind kind() const { return GetParam(); }
    virtual_board::Board& board() const { return boardOf(kind()); }
    uhd::device_addr_t args(const std::string& extraArgs = "") const
    {
        return deviceArgs(kind(), extraArgs);
    }
    // Two per LMS7002M.
    size_t channelCount() const { return 2 * board().chipCount(); }
};

// A device open on the board, reached four ways: as UHD hands it out, its
// property tree, the module's own class, and the multi_usrp UHD builds
// around it (which shares the same device object).
class DeviceFixture : public BoardFixture
{
protected:
    void SetUp() override
    {
        BoardFixture::SetUp();
        openDevice();
    }
    void TearDown() override { closeDevice(); }

    // Closes the device held, then makes a new one with these arguments.
    // UHD caches devices by board: the old one must be gone first, or UHD
    // would hand it out again whatever the new arguments say.
    void openDevice(const std::string& extraArgs = "")
    {
        closeDevice();
        const auto address = args(extraArgs);
        device = uhd::device::make(address, uhd::device::USRP);
        tree = device->get_tree();
        impl = std::dynamic_pointer_cast<vozodud_impl>(device);
        ASSERT_NE(impl, nullptr) << "the board was not opened by this module";
        usrp = uhd::usrp::multi_usrp::make(address);
    }

    // The rate, or the lowest the board takes where it takes none so low
    // (the two-chip board's FPGA starts at 2.5 MS/s).
    double onTheBoard(double rate) const { return std::max(rate, usrp->get_rx_rates(0).start()); }

    void closeDevice()
    {
        usrp.reset();
        impl.reset();
        tree.reset();
        device.reset();
    }

    uhd::device::sptr device;
    uhd::property_tree::sptr tree;
    std::shared_ptr<vozodud_impl> impl;
    uhd::usrp::multi_usrp::sptr usrp;
};

} // namespace vozodud_test
