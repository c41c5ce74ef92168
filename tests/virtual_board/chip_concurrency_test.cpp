// The board used from several threads at once, as LimeSuite uses it: chip
// control on one thread per chip while another starts and stops streaming
// and polls the data port. Run under -fsanitize=thread to see races.

#include "chip_fixture.hpp"

#include "virtual_board/board.hpp"

#include <FPGA_common.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace chip_test {
namespace {

TEST(ChipConcurrency, ControlCallsOnSeveralThreadsKeepTheirOwnValues)
{
    auto& board = virtual_board::twoChipBoard();
    board.powerOn();
    LimeDevice device(board);
    std::atomic<int> mismatches{0};
    std::atomic<bool> stop{false};

    std::vector<std::thread> threads;
    for (unsigned chip = 0; chip < 2; ++chip)
        threads.emplace_back([&, chip] {
            lime::LMS7002M& lms = device.chip(chip);
            for (int i = 0; i < 2000; ++i)
            {
                const uint16_t value = uint16_t(i * 7 + chip);
                lms.SPI_write(0x0087, value);
                if (lms.SPI_read(0x0087, true) != value)
                    ++mismatches;
            }
        });
    threads.emplace_back([&] {
        lime::FPGA fpga;
        fpga.SetConnection(&device.connection());
        while (!stop)
        {
            fpga.WriteRegister(0xFFFF, 1);
            fpga.StartStreaming();
            device.connection().GetBuffersCount();
            fpga.StopStreaming();
        }
    });
    for (unsigned i = 0; i < 2; ++i)
        threads[i].join();
    stop = true;
    threads.back().join();

    EXPECT_EQ(mismatches, 0);
}

} // namespace
} // namespace chip_test
