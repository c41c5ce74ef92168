// Opens every virtual board through LimeSuite, starts its chips the way the
// module does, tunes and calibrates each chip side, and prints what it found.
// Exits non-zero when any step fails.

#include "virtual_board/board.hpp"
#include "virtual_board/virtual_board.hpp"

#include <ConnectionRegistry.h>
#include <LMS7002M.h>
#include <Logger.h>
#include <lms7_device.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

// Checks run in sequence for each board: find and open it, start each chip, then exercise side A
// and side B. Every outcome goes through report(), which adds to this counter, and main() turns
// the total into the closing line and the exit status. A failed check does not stop the ones after
// it, except that a board that cannot be found or opened is left there and the next one is tried.
int failures = 0;

// One line per check: what was done and what came of it.
void report(bool ok, const std::string& what, const std::string& found = "")
{
    if (!ok)
        ++failures;
    std::printf("    %-4s %-34s %s\n", ok ? "ok" : "FAIL", what.c_str(), found.c_str());
}

std::string megahertz(double hz)
{
    char text[32];
    // Three decimals show down to 1 kHz: 2.4e9 becomes "2400.000 MHz".
    std::snprintf(text, sizeof text, "%.3f MHz", hz / 1e6);
    return text;
}

void startChip(lime::LMS7002M& chip)
{
    report(chip.ResetChip() == 0, "ResetChip");
    report(chip.SoftReset() == 0, "SoftReset");
    report(chip.UploadAll() == 0, "UploadAll");
    // These two settings fix how 80 MHz is shared out: the receive side runs at 80 / 4 = 20 MHz,
    // the transmit side at 80 / 2^2 = 20 MHz. The factor 0 passed to SetInterfaceFrequency below
    // halves that to the 10 MS/s reported.
    chip.Modify_SPI_Reg_bits(LMS7param(EN_ADCCLKH_CLKGN), 0);
    chip.Modify_SPI_Reg_bits(LMS7param(CLKH_OV_CLKL_CGEN), 2);
    // The lock is asked for only once the tuning call has succeeded; the frequency printed is read
    // back either way.
    const bool cgenLocked = chip.SetFrequencyCGEN(80e6) == 0 && chip.GetCGENLocked();
    report(cgenLocked, "clock generator at 80 MHz, locked", megahertz(chip.GetFrequencyCGEN()));
    const bool interfaceSet = chip.SetInterfaceFrequency(80e6, 0, 0) == 0;
    report(interfaceSet, "interface at 10 MS/s", megahertz(chip.GetSampleRate(false, lime::LMS7002M::ChA)));
    const double temperature = chip.GetTemperature();
    char text[32];
    std::snprintf(text, sizeof text, "%.1f C", temperature);
    // Both bounds pass. The text is rounded but the test is not, so 50.04 prints as 50.0 C and
    // still fails.
    report(temperature >= 40 && temperature <= 50, "temperature", text);
}

void checkSide(lime::LMS7002M& chip, lime::LMS7002M::Channel side)
{
    chip.SetActiveChannel(side);
    const bool sxrLocked = chip.SetFrequencySX(false, 100e6) == 0 && chip.GetSXLocked(false);
    report(sxrLocked, "SXR at 100 MHz, locked", megahertz(chip.GetFrequencySX(false)));
    const bool sxtLocked = chip.SetFrequencySX(true, 2.4e9) == 0 && chip.GetSXLocked(true);
    report(sxtLocked, "SXT at 2.4 GHz, locked", megahertz(chip.GetFrequencySX(true)));
    // The synthesizer calls reach SXR and SXT through the same channel selection, so the side is
    // chosen again before the filters and calibrations, which work on the active one.
    chip.SetActiveChannel(side);
    report(chip.TuneRxFilter(10e6) == 0, "RX filter tuned for 10 MHz");
    report(chip.TuneTxFilter(10e6) == 0, "TX filter tuned for 10 MHz");
    report(chip.CalibrateRx(10e6) == 0, "RX DC/IQ calibration");
    report(chip.CalibrateTx(10e6) == 0, "TX DC/IQ calibration");
    // The null pointer declines the measured gain; the result is read from CG_IAMP_TBB, with true
    // asking the chip itself and not the library's copy.
    const bool gainCalibrated = chip.CalibrateTxGain(0, nullptr) == 0;
    report(gainCalibrated, "TX gain reference",
           "CG_IAMP_TBB " + std::to_string(chip.Get_SPI_Reg_bits(LMS7param(CG_IAMP_TBB), true)));
}

void checkBoard(virtual_board::Board& board)
{
    const auto info = board.deviceInfo();
    std::printf("\n%s, serial %s, %zu LMS7002M, firmware %s, gateware %s.%s, hardware %s\n", info.deviceName.c_str(),
                board.serial().c_str(), board.chipCount(), info.firmwareVersion.c_str(),
                info.gatewareVersion.c_str(), info.gatewareRevision.c_str(), info.hardwareVersion.c_str());
    board.powerOn();
    lime::ConnectionHandle hint;
    hint.module = virtual_board::moduleName;
    hint.serial = board.serial();
    const auto handles = lime::ConnectionRegistry::findConnections(hint);
    report(handles.size() == 1, "found through LimeSuite's registry", handles.empty() ? "" : handles[0].serialize());
    // Without exactly one match, front() below could be empty or a different board.
    if (handles.size() != 1)
        return;
    // Owns the chip controllers used below, so it must outlive the loop.
    std::unique_ptr<lime::LMS7_Device> device(lime::LMS7_Device::CreateDevice(handles.front()));
    report(device != nullptr, "opened by LMS7_Device::CreateDevice");
    if (!device)
        return;
    for (unsigned index = 0; index < board.chipCount(); ++index)
    {
        std::printf("  chip %u\n", index);
        lime::LMS7002M& chip = *device->GetLMS(int(index));
        // Starts the count afresh, so the total printed last covers this chip alone.
        board.resetCounters();
        startChip(chip);
        for (auto side : {lime::LMS7002M::ChA, lime::LMS7002M::ChB})
        {
            std::printf("   side %c\n", side == lime::LMS7002M::ChA ? 'A' : 'B');
            checkSide(chip, side);
        }
        std::printf("    (%llu SPI transactions)\n", (unsigned long long)board.spiTransactions());
    }
}

} // namespace

int main()
{
    // LimeSuite's own progress messages would drown the summary.
    lime::registerLogHandler([](lime::LogLevel level, const char* message) {
        // Lower levels are more severe, so this lets through errors and critical messages only.
        if (level <= lime::LOG_LEVEL_ERROR)
            std::fprintf(stderr, "LimeSuite: %s\n", message);
    });
    std::printf("Virtual board self-check\n");
    for (auto* board : virtual_board::allBoards())
        checkBoard(*board);
    std::printf("\n%s\n", failures == 0 ? "Self-check passed." : "Self-check FAILED.");
    return failures == 0 ? 0 : 1;
}
