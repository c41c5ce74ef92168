// One full chip start-up on the virtual board, procedure by procedure: the
// SPI transactions each makes and the time it takes, as a share of the
// 50 ms budget of one procedure and in units of one bare SPI transaction
// measured in the same run (the machines are shared and noisy).

#include "virtual_board/board.hpp"
#include "virtual_board/virtual_board.hpp"

#include <ConnectionRegistry.h>
#include <LMS7002M.h>
#include <lms7_device.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double budgetSeconds = 50e-3;
constexpr int startUps = 15;

// Takes its own copy, so the caller's samples keep their order. The list must not be empty. With
// the 15 start-ups the result is sorted element 7, the true middle; with an even count, such as
// the 50 baseline samples, it is the upper of the two middle ones, element 25.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double secondsOf(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One table row, gathered over all start-ups: seconds gains one entry per round, while
// spiTransactions is overwritten and so ends as the last round's count.
struct Procedure
{
    const char* name;
    std::function<int(lime::LMS7002M&)> run;
    std::vector<double> seconds;
    uint64_t spiTransactions = 0;
    bool failed = false;
};

// The order matters: the entries run one after another on the same chip, each starting from the
// registers the previous ones left. Set-up writes inside a lambda count towards that procedure's
// time and transactions.
std::vector<Procedure> startUpProcedures()
{
    using lime::LMS7002M;
    return {
        {"ResetChip", [](LMS7002M& c) { return c.ResetChip(); }, {}},
        {"SoftReset", [](LMS7002M& c) { return c.SoftReset(); }, {}},
        {"UploadAll", [](LMS7002M& c) { return c.UploadAll(); }, {}},
        {"SetFrequencyCGEN(80 MHz)",
         [](LMS7002M& c) {
             c.Modify_SPI_Reg_bits(LMS7param(EN_ADCCLKH_CLKGN), 0);
             c.Modify_SPI_Reg_bits(LMS7param(CLKH_OV_CLKL_CGEN), 2);
             return c.SetFrequencyCGEN(80e6);
         },
         {}},
        {"SetInterfaceFrequency(80 MHz, 0, 0)",
         [](LMS7002M& c) { return c.SetInterfaceFrequency(80e6, 0, 0); }, {}},
        {"TuneRxFilter(10 MHz)",
         [](LMS7002M& c) {
             // The later entries select no channel themselves, so they start from whatever this
             // one leaves active.
             c.SetActiveChannel(LMS7002M::ChA);
             return c.TuneRxFilter(10e6);
         },
         {}},
        {"TuneTxFilter(10 MHz)", [](LMS7002M& c) { return c.TuneTxFilter(10e6); }, {}},
        {"CalibrateRx(10 MHz)", [](LMS7002M& c) { return c.CalibrateRx(10e6); }, {}},
        {"CalibrateTx(10 MHz)", [](LMS7002M& c) { return c.CalibrateTx(10e6); }, {}},
    };
}

// The median time of one single-word SPI read through the connection.
double bareSpiSeconds(lime::IConnection& connection)
{
    // The register address sits in the upper 16 bits; the top bit, which marks a write, stays
    // clear, so this only reads.
    const uint32_t request = 0x002Fu << 16;
    uint32_t answer = 0;
    std::vector<double> samples;
    // Each sample averages 200 reads, so the clock's own cost hardly counts; the median over 50
    // samples then drops those a busy machine disturbed.
    for (int round = 0; round < 50; ++round)
    {
        const int reads = 200;
        samples.push_back(secondsOf([&] {
                              for (int i = 0; i < reads; ++i)
                                  connection.ReadLMS7002MSPI(&request, &answer, 1, 0);
                          })
                          / reads);
    }
    return median(samples);
}

} // namespace

int main()
{
    virtual_board::Board& board = virtual_board::oneChipBoard();
    board.powerOn();
    lime::ConnectionHandle hint;
    hint.module = virtual_board::moduleName;
    hint.serial = board.serial();
    const auto handles = lime::ConnectionRegistry::findConnections(hint);
    if (handles.empty())
    {
        std::fprintf(stderr, "virtual board not found\n");
        return 1;
    }
    std::unique_ptr<lime::LMS7_Device> device(lime::LMS7_Device::CreateDevice(handles.front()));
    if (!device)
    {
        std::fprintf(stderr, "CreateDevice failed\n");
        return 1;
    }
    lime::LMS7002M& chip = *device->GetLMS(0);

    const double spiSeconds = bareSpiSeconds(*device->GetConnection());
    auto procedures = startUpProcedures();
    for (int round = 0; round < startUps; ++round)
    {
        board.powerOn(); // the MCU program too: every start-up programs it again
        for (auto& procedure : procedures)
        {
            // Reset just before the run, so that the count read afterwards belongs to this
            // procedure alone.
            board.resetCounters();
            int result = 0;
            procedure.seconds.push_back(secondsOf([&] { result = procedure.run(chip); }));
            // One non-zero result in any round marks the procedure for good. The remaining
            // procedures still run, and the failed run's time stays in the median.
            procedure.failed |= result != 0;
            procedure.spiTransactions = board.spiTransactions();
        }
    }

    std::printf("\nChip start-up on the virtual %s board, median of %d runs\n", board.deviceInfo().deviceName.c_str(),
                startUps);
    std::printf("baseline: one bare SPI transaction = %.2f us\n\n", spiSeconds * 1e6);
    std::printf("%-36s %8s %10s %10s %12s %s\n", "procedure", "SPI", "time ms", "of 50 ms", "x bare SPI", "");
    // The total is the sum of the procedures' medians, not the median of whole start-ups.
    double totalSeconds = 0;
    uint64_t totalTransactions = 0;
    bool anyFailed = false;
    for (const auto& procedure : procedures)
    {
        const double seconds = median(procedure.seconds);
        totalSeconds += seconds;
        totalTransactions += procedure.spiTransactions;
        anyFailed |= procedure.failed;
        // For example, a 5 ms median prints as 10.0% of the budget, and as 500 with a 10 us
        // baseline.
        std::printf("%-36s %8llu %10.3f %9.1f%% %12.0f %s\n", procedure.name,
                    (unsigned long long)procedure.spiTransactions, seconds * 1e3, 100 * seconds / budgetSeconds,
                    seconds / spiSeconds, procedure.failed ? "FAILED" : "");
    }
    // The share is still taken of one procedure's 50 ms, so nine procedures of 10 ms each show
    // 180% here although each is within budget.
    std::printf("%-36s %8llu %10.3f %9.1f%% %12.0f\n", "whole start-up", (unsigned long long)totalTransactions,
                totalSeconds * 1e3, 100 * totalSeconds / budgetSeconds, totalSeconds / spiSeconds);
    // Only failed calls change the exit status; a procedure over its budget does not.
    return anyFailed ? 1 : 0;
}
