// The cost of a control call as an application makes it, through UHD's
// multi_usrp, against the LimeSuite calls that control call comes down to,
// issued directly on a second connection to the same virtual board. The two
// are alternated round by round, so a busy machine slows both alike; each
// figure is the ratio of their medians. What the ratio shows above 1 is what
// UHD's property tree, the device lock and the module's bookkeeping add.

#include "device/vozodud_impl.hpp"
#include "limesuite_compat/chip_calls.hpp"
#include "limesuite_compat/connection.hpp"
#include "virtual_board/board.hpp"
#include "virtual_board/virtual_board.hpp"

#include <LMS7002M_parameters.h>

#include <uhd/device.hpp>
#include <uhd/types/tune_request.hpp>
#include <uhd/usrp/multi_usrp.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using lime::LMS7002M;

constexpr int rounds = 9;
constexpr auto roundLength = std::chrono::milliseconds(150);
constexpr double target = 1.1;

// Seconds per call of `call`, repeated for about one round length.
double secondsPerCall(const std::function<void()>& call)
{
    size_t calls = 0;
    const auto start = Clock::now();
    auto now = start;
    do {
        call();
        ++calls;
        now = Clock::now();
    } while (now - start < roundLength);
    return std::chrono::duration<double>(now - start).count() / calls;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct ControlCall
{
    const char* name;
    std::function<void()> throughUhd;
    // The property reads and writes multi_usrp makes for the call, on the
    // device's tree: what the module's handlers cost without multi_usrp.
    std::function<void()> throughTree;
    std::function<void()> chipCalls;
};

// Both chip calls a DSP-chain tuning read or write begins with, as the
// receive mixer's sign depends on the chip's mask revision.
bool receiveSpectrumInverted(LMS7002M* chip)
{
    return chip->Get_SPI_Reg_bits(LMS7param(MASK), true) != 0;
}

// set_rx_freq: the front end's and the DSP chain's ranges (twice each), the
// synthesizer set and read, the mixer set and read; each handler selects
// the chip side first.
void chipSetRxFreq(LMS7002M* chip, double frequency)
{
    for (int twice = 0; twice < 2; ++twice) {
        chip->SetActiveChannel(LMS7002M::ChA);
        chip->SetActiveChannel(LMS7002M::ChA);
        chip->GetReferenceClk_TSP(false);
    }
    chip->SetActiveChannel(LMS7002M::ChA);
    chip->SetFrequencySX(false, frequency, nullptr);
    chip->SetActiveChannel(LMS7002M::ChA);
    const double rf = chip->GetFrequencySX(false);
    const double mixer = rf - frequency;
    chip->SetActiveChannel(LMS7002M::ChA);
    const bool inverted = receiveSpectrumInverted(chip);
    chip->Modify_SPI_Reg_bits(LMS7param(CMIX_BYP_RXTSP), mixer == 0.0);
    chip->Modify_SPI_Reg_bits(LMS7param(CMIX_SC_RXTSP), (mixer < 0.0) != inverted);
    chip->SetNCOFrequency(false, 0, std::fabs(mixer));
    chip->SetActiveChannel(LMS7002M::ChA);
    receiveSpectrumInverted(chip);
    chip->Get_SPI_Reg_bits(LMS7param(CMIX_SC_RXTSP));
    chip->GetNCOFrequency(false, 0, true);
}

// set_rx_gain(30): index 28 of the receive gain table.
void chipSetRxGain(LMS7002M* chip)
{
    chip->SetActiveChannel(LMS7002M::ChA);
    chip->Modify_SPI_Reg_bits(LMS7param(MAC), 1, true);
    chip->Modify_SPI_Reg_bits(LMS7param(G_LNA_RFE), 12, true);
    chip->Modify_SPI_Reg_bits(LMS7param(G_TIA_RFE), 1, true);
    chip->Modify_SPI_Reg_bits(LMS7param(G_PGA_RBB), 4, true);
    chip->Modify_SPI_Reg_bits(LMS7param(RCC_CTL_PGA_RBB), 28, true);
}

double chipGetRxRate(LMS7002M* chip)
{
    chip->SetActiveChannel(LMS7002M::ChA);
    return chip->GetSampleRate(false, chip->GetActiveChannel(true));
}

// set_rx_rate(5e6) in common-clock mode: 640 MHz, factor 32 both ways, the
// interface rates, then the read-back multi_usrp makes.
void chipSetRxRate(LMS7002M* chip, lime_compat::Connection& connection)
{
    chip->SetActiveChannel(LMS7002M::ChA);
    {
        lime_compat::SelfCalState selfCalibration(chip);
        chip->GetFrequencyCGEN();
        chip->GetReferenceClk_TSP(false);
        chip->GetReferenceClk_TSP(false);
        chip->GetReferenceClk_TSP(true);
        chip->SetInterfaceFrequency(640e6, 4, 4);
        const double rx = chip->GetSampleRate(false, chip->GetActiveChannel(true));
        const double tx = chip->GetSampleRate(true, chip->GetActiveChannel(true));
        connection.UpdateExternalDataRate(chip->GetActiveChannelIndex(true), tx, rx);
    }
    chipGetRxRate(chip);
}

} // namespace

int main()
{
    auto& board = virtual_board::oneChipBoard();
    board.powerOn();
    const uhd::device_addr_t address(
        std::string("module=") + virtual_board::moduleName + ",serial=" + board.serial());
    auto usrp = uhd::usrp::multi_usrp::make(address);

    lime::ConnectionHandle handle;
    handle.module = virtual_board::moduleName;
    handle.serial = board.serial();
    const auto direct = lime_compat::Connection::open(handle);
    if (!direct) {
        std::printf("control_calls: no second connection to the virtual board\n");
        return 1;
    }
    LMS7002M* chip = direct->GetChip(0);
    // As the device runs its chips: calibrated VCO settings are reused.
    chip->EnableValuesCache(true);
    const auto tree = uhd::device::make(address, uhd::device::USRP)->get_tree();
    const std::string dsp = "/mboards/0/rx_dsps/0/";
    const std::string frontend = "/mboards/0/dboards/A/rx_frontends/A/";

    // Both sides start from the state the calls leave, so that neither pays
    // for a first retuning the other skipped.
    usrp->set_rx_rate(5e6, 0);
    usrp->set_rx_freq(uhd::tune_request_t(100e6), 0);

    const auto treeSetRxFreq = [&](double frequency) {
        for (int twice = 0; twice < 2; ++twice) {
            tree->access<uhd::meta_range_t>(frontend + "freq/range").get();
            tree->access<uhd::meta_range_t>(dsp + "freq/range").get();
        }
        tree->access<double>(frontend + "bandwidth/value").get();
        tree->access<bool>(frontend + "use_lo_offset").get();
        tree->access<double>(frontend + "freq/value").set(frequency);
        const double rf = tree->access<double>(frontend + "freq/value").get();
        tree->access<double>(dsp + "freq/value").set(rf - frequency);
        tree->access<double>(dsp + "freq/value").get();
    };
    const ControlCall calls[] = {
        {"set_rx_freq", [&] { usrp->set_rx_freq(uhd::tune_request_t(100e6), 0); },
            [&] { treeSetRxFreq(100e6); }, [&] { chipSetRxFreq(chip, 100e6); }},
        {"set_rx_gain", [&] { usrp->set_rx_gain(30, 0); },
            [&] { tree->access<double>(frontend + "gains/PGA/value").set(30); },
            [&] { chipSetRxGain(chip); }},
        {"set_rx_rate", [&] { usrp->set_rx_rate(5e6, 0); },
            [&] {
                tree->access<double>(dsp + "rate/value").set(5e6);
                tree->access<double>(dsp + "rate/value").get();
            },
            [&] { chipSetRxRate(chip, *direct); }},
        {"get_rx_rate", [&] { usrp->get_rx_rate(0); },
            [&] { tree->access<double>(dsp + "rate/value").get(); }, [&] { chipGetRxRate(chip); }},
    };

    std::printf("%-12s %13s %13s %13s %11s %11s  (aim: multi_usrp ratio %.2f)\n", "call",
        "multi_usrp us", "tree us", "chip calls us", "multi_usrp", "tree", target);
    for (const auto& call : calls) {
        std::vector<double> throughUhd;
        std::vector<double> throughTree;
        std::vector<double> chipCalls;
        for (int round = 0; round < rounds; ++round) {
            throughUhd.push_back(secondsPerCall(call.throughUhd));
            throughTree.push_back(secondsPerCall(call.throughTree));
            chipCalls.push_back(secondsPerCall(call.chipCalls));
        }
        const double uhdSeconds = median(throughUhd);
        const double treeSeconds = median(throughTree);
        const double chipSeconds = median(chipCalls);
        std::printf("%-12s %13.2f %13.2f %13.2f %11.3f %11.3f\n", call.name, uhdSeconds * 1e6,
            treeSeconds * 1e6, chipSeconds * 1e6, uhdSeconds / chipSeconds,
            treeSeconds / chipSeconds);
    }
    return 0;
}
