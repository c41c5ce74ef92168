// What a host spends, end to end, per received sample: the process's whole
// processor time (the application's recv calls, LimeSuite's receive thread,
// the virtual board's pacing and packet making) over a fixed stretch of
// device time on the paced board, divided by the samples of that stretch on
// all channels. The baseline is a LimeSuite application on the same board in
// the same run: LMS7_Device set up at the same rate, its StreamChannel::Read
// called stream after stream, as the module's recv does. Rounds of the two
// alternate, so both meet the same machine. The module's figure, in cores
// at the rate, is what a user sizes a machine by; the ratio shows what the
// module adds over LimeSuite alone. Each side's losses (by the time stamps)
// are printed too: a round that lost samples still made and unpacked them.
//
//   receive_cpu_cost [device seconds per round] [pairs of rounds]

#include "virtual_board/board.hpp"
#include "virtual_board/virtual_board.hpp"

#include "bench/machine_load.hpp"

#include <ConnectionRegistry.h>
#include <LMS7002M.h>
#include <Streamer.h>
#include <lms7_device.h>

#include <uhd/stream.hpp>
#include <uhd/types/metadata.hpp>
#include <uhd/usrp/multi_usrp.hpp>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Sample = std::complex<float>;
constexpr double tunedHz = 100e6; // the default carrier 250 kHz above
// Device time left out at the start of a round: stream start-up, the FIFO
// filling, the first pages of fresh buffers.
constexpr double warmUpSeconds = 0.3;
constexpr int timeoutMs = 1000;

struct Case
{
    const char* boardName;
    virtual_board::Board& (*board)();
    size_t channels;
    double rate;
};

// One round's account, from the end of its warm-up.
struct Round
{
    double cpuSeconds = 0;
    double wallSeconds = 0;
    double delivered = 0; // samples, all channels
    double lost = 0;      // samples, all channels, by the time stamps
    // Per sample of device time on every channel, delivered or lost: the
    // board makes them all and the library unpacks them all.
    double nsPerSample() const { return 1e9 * cpuSeconds / (delivered + lost); }
    double lostShare() const { return lost / (delivered + lost); }
    double cores() const { return wallSeconds > 0 ? cpuSeconds / wallSeconds : 0; }
};

double seconds(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return double(now.tv_sec) + 1e-9 * double(now.tv_nsec);
}

// Counts a receive loop against device time: each call gives the time stamp
// (in samples) of the last channel's read and the samples each channel got;
// the round ends once `span` device seconds past the warm-up are covered.
class Account
{
public:
    Account(const Case& c, double span) : c(c), span(span) {}

    // True while the round goes on.
    bool add(uint64_t stamp, size_t samples)
    {
        if (!started) {
            if (!stamped) {
                stamped = true;
                firstStamp = stamp;
            }
            if (double(stamp - firstStamp) < warmUpSeconds * c.rate)
                return true;
            started = true;
            origin = stamp;
            round.cpuSeconds = -seconds(CLOCK_PROCESS_CPUTIME_ID);
            round.wallSeconds = -seconds(CLOCK_MONOTONIC);
        }
        round.delivered += double(samples * c.channels);
        const double covered = double(stamp + samples - origin);
        if (covered < span * c.rate)
            return true;
        round.cpuSeconds += seconds(CLOCK_PROCESS_CPUTIME_ID);
        round.wallSeconds += seconds(CLOCK_MONOTONIC);
        // What the stamps cover and the reads did not deliver.
        round.lost = std::max(0.0, covered * double(c.channels) - round.delivered);
        return false;
    }
    Round result() const { return round; }

private:
    const Case& c;
    double span;
    bool stamped = false;
    uint64_t firstStamp = 0;
    bool started = false;
    uint64_t origin = 0;
    Round round;
};

std::vector<std::vector<Sample>> channelBuffers(size_t channels, size_t samples)
{
    return std::vector<std::vector<Sample>>(channels, std::vector<Sample>(samples));
}

// The module, opened through UHD as an application opens it.
Round moduleRound(const Case& c, double span)
{
    uhd::device_addr_t args;
    args["type"] = "b200";
    args["module"] = virtual_board::moduleName;
    args["serial"] = c.board().serial();
    auto usrp = uhd::usrp::multi_usrp::make(args);
    usrp->set_rx_rate(c.rate);
    uhd::stream_args_t streamArgs("fc32", "sc16");
    for (size_t ch = 0; ch < c.channels; ++ch) {
        usrp->set_rx_freq(tunedHz, ch);
        streamArgs.channels.push_back(ch);
    }
    if (usrp->get_rx_rate(0) != c.rate)
        throw std::runtime_error("the module did not take the rate");
    auto rx = usrp->get_rx_stream(streamArgs);
    const size_t packet = rx->get_max_num_samps();
    auto buffers = channelBuffers(c.channels, packet);
    std::vector<void*> pointers;
    for (auto& b : buffers)
        pointers.push_back(b.data());
    rx->issue_stream_cmd(uhd::stream_cmd_t(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS));

    Account account(c, span);
    uhd::rx_metadata_t md;
    for (;;) {
        const size_t got = rx->recv(pointers, packet, md, timeoutMs / 1000.0);
        if (md.error_code == uhd::rx_metadata_t::ERROR_CODE_TIMEOUT)
            throw std::runtime_error("the module's receiver went quiet");
        if (got == 0)
            continue; // an overflow told: the stamps account for the gap
        if (!account.add(uint64_t(md.time_spec.to_ticks(c.rate)), got))
            break;
    }
    rx->issue_stream_cmd(uhd::stream_cmd_t(uhd::stream_cmd_t::STREAM_MODE_STOP_CONTINUOUS));
    return account.result();
}

// LimeSuite alone: its device class set up at the rate, its streams read
// directly.
Round limeSuiteRound(const Case& c, double span)
{
    lime::ConnectionHandle hint;
    hint.module = virtual_board::moduleName;
    hint.serial = c.board().serial();
    const auto handles = lime::ConnectionRegistry::findConnections(hint);
    if (handles.empty())
        throw std::runtime_error("virtual board not found");
    std::unique_ptr<lime::LMS7_Device> device(lime::LMS7_Device::CreateDevice(handles.front()));
    if (!device || device->Init() != 0 || device->SetRate(c.rate, 0) != 0)
        throw std::runtime_error("LMS7_Device set-up failed");
    std::vector<lime::StreamChannel*> streams;
    for (size_t ch = 0; ch < c.channels; ++ch) {
        device->EnableChannel(false, unsigned(ch), true);
        device->SetFrequency(false, unsigned(ch), tunedHz);
        lime::StreamConfig config;
        config.isTx = false;
        config.channelID = uint8_t(ch);
        config.align = false; // as the module streams
        config.performanceLatency = 0.5;
        config.format = lime::StreamConfig::FMT_FLOAT32;
        config.linkFormat = lime::StreamConfig::FMT_INT12;
        lime::StreamChannel* stream = device->SetupStream(config);
        if (!stream)
            throw std::runtime_error("SetupStream failed");
        streams.push_back(stream);
    }
    // What one packet carries per channel, as the module's recv asks.
    const size_t packet = lime::samples12InPkt / std::min<size_t>(c.channels, 2);
    auto buffers = channelBuffers(c.channels, packet);
    for (auto* s : streams)
        s->Start();

    Account account(c, span);
    for (bool going = true; going;) {
        lime::StreamChannel::Metadata meta{0, 0};
        int got = 0;
        for (size_t ch = 0; ch < c.channels; ++ch) {
            got = streams[ch]->Read(buffers[ch].data(), uint32_t(packet), &meta, timeoutMs);
            if (got <= 0)
                throw std::runtime_error("LimeSuite's receiver went quiet");
        }
        going = account.add(meta.timestamp, size_t(got));
    }
    for (auto* s : streams)
        s->Stop();
    for (auto* s : streams)
        device->DestroyStream(s);
    return account.result();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const double span = argc > 1 ? std::atof(argv[1]) : 2.0;
    const int pairs = argc > 2 ? std::atoi(argv[2]) : 3;
    if (span <= 0 || pairs <= 0) {
        std::fprintf(stderr, "usage: receive_cpu_cost [device seconds per round] [pairs of rounds]\n");
        return 1;
    }
    // The figures go to the standard output as it was; what the module and
    // LimeSuite print while boards open goes nowhere.
    FILE* out = fdopen(dup(fileno(stdout)), "w");
    if (!out || !std::freopen("/dev/null", "w", stdout))
        return 1;

    const Case cases[] = {
        {"one-chip", virtual_board::oneChipBoard, 1, 30.72e6},
        {"one-chip", virtual_board::oneChipBoard, 2, 30.72e6},
        {"one-chip", virtual_board::oneChipBoard, 2, 61.44e6},
        {"two-chip", virtual_board::twoChipBoard, 4, 30.72e6},
    };
    std::fprintf(out, "receive_cpu_cost: fc32, paced board, %.1f s of device time per round, median of %d pairs; "
                      "load %s; %ld processors\n",
        span, pairs, bench::loadAverage().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
    std::fprintf(out, "%-8s %-12s %12s %12s %7s %15s %7s %10s %10s\n", "board", "channels", "module ns/smp",
        "lime ns/smp", "ratio", "pairs' range", "cores", "lost mod", "lost lime");
    try {
        for (const Case& c : cases) {
            virtual_board::Board& board = c.board();
            board.powerOn();
            std::vector<double> module, lime, ratios, cores;
            double lostModule = 0, lostLime = 0;
            for (int pair = 0; pair < pairs; ++pair) {
                // Which goes first changes every pair.
                Round m, l;
                if (pair % 2 == 0) {
                    m = moduleRound(c, span);
                    l = limeSuiteRound(c, span);
                } else {
                    l = limeSuiteRound(c, span);
                    m = moduleRound(c, span);
                }
                module.push_back(m.nsPerSample());
                lime.push_back(l.nsPerSample());
                ratios.push_back(m.nsPerSample() / l.nsPerSample());
                cores.push_back(m.cores());
                lostModule += m.lostShare();
                lostLime += l.lostShare();
            }
            const std::string channels = std::to_string(c.channels) + " x " + std::to_string(c.rate / 1e6).substr(0, 5);
            std::fprintf(out, "%-8s %-12s %12.2f %12.2f %7.3f %7.3f-%-7.3f %7.2f %9.3f%% %9.3f%%\n", c.boardName,
                channels.c_str(), median(module), median(lime), median(ratios),
                *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
                median(cores), 100 * lostModule / pairs, 100 * lostLime / pairs);
            std::fflush(out);
        }
    } catch (const std::exception& e) {
        std::fprintf(out, "receive_cpu_cost: %s\n", e.what());
        return 1;
    }
    std::fprintf(out, "load at the end %s\n", bench::loadAverage().c_str());
    return 0;
}
