// UHD's own example programs, run as a user runs them against the built
// module and the virtual board, each judged on what it prints and writes.

#include "signal_checks.hpp"
#include "tests/support/run_program.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

using vozodud_test::ProgramResult;
using vozodud_test::ProgramRun;

const std::string examples = "/usr/libexec/uhd/examples/";
const std::string device = "type=b200,module=virtual";

// The virtual board's scenario for a child process.
std::map<std::string, std::string> scenario(bool loopback, bool carrier = true)
{
    return {
        {"VOZODUD_VIRTUAL_LOOPBACK", loopback ? "1" : "0"},
        {"VOZODUD_VIRTUAL_CARRIERS", carrier ? "100.25e6:-30" : "none"},
    };
}

ProgramResult runExample(const std::string& name, const std::vector<std::string>& arguments,
    const std::map<std::string, std::string>& environment, int seconds = 90)
{
    ProgramRun run;
    run.program = examples + name;
    run.arguments = arguments;
    run.environment = environment;
    run.timeLimit = std::chrono::seconds(seconds);
    return runProgram(run);
}

void expectSucceeded(const ProgramResult& result)
{
    EXPECT_FALSE(result.timedOut) << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.find("Error"), std::string::npos) << result.output;
}

// The number a summary line such as "Num dropped samples:   0" carries.
long long summaryValue(const std::string& output, const std::string& label)
{
    std::smatch match;
    const std::regex line(label + R"(:\s+(\d+))");
    return std::regex_search(output, match, line) ? std::stoll(match[1]) : -1;
}

std::vector<std::complex<float>> readSamples(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::vector<std::complex<float>> samples;
    std::complex<float> sample;
    while (file.read(reinterpret_cast<char*>(&sample), sizeof sample))
        samples.push_back(sample);
    return samples;
}

TEST(UhdExamples, RxSamplesToFileHoldsTheCarrierAtItsOffset)
{
    const std::string file = testing::TempDir() + "rx_samples_to_file.dat";
    const auto result = runExample("rx_samples_to_file",
        {"--args", device, "--file", file, "--type", "float", "--nsamps", "200000", "--rate",
            "1e6", "--freq", "100e6", "--setup", "0.2"},
        scenario(false));
    expectSucceeded(result);
    const auto samples = readSamples(file);
    ASSERT_EQ(samples.size(), 200000u) << result.output;
    // 100.25 MHz seen from 100 MHz at 1 MS/s: a quarter cycle per sample.
    EXPECT_GT(streaming_test::toneShare(&samples[1000], samples.size() - 1000, 0.25), 0.9);
}

TEST(UhdExamples, TxWaveformsOnOneAndTwoChannelsInLoopback)
{
    for (const char* channels : {"0", "0,1"}) {
        SCOPED_TRACE(channels);
        const auto result = runExample("tx_waveforms",
            {"--args", device, "--rate", "1e6", "--freq", "100e6", "--wave-type", "SINE",
                "--wave-freq", "100e3", "--nsamps", "500000", "--channels", channels},
            scenario(true));
        expectSucceeded(result);
    }
}

TEST(UhdExamples, TxrxLoopbackToFileReceivesWhatWasSent)
{
    const std::string file = testing::TempDir() + "txrx_loopback.dat";
    const auto result = runExample("txrx_loopback_to_file",
        {"--tx-args", device, "--rx-args", device, "--file", file, "--type", "float",
            "--nsamps", "100000", "--tx-rate", "1e6", "--rx-rate", "1e6", "--tx-freq", "100e6",
            "--rx-freq", "100e6", "--wave-type", "SINE", "--wave-freq", "100e3",
            // Transmission starts at 0.5 s; receive after it has begun.
            "--settling", "1.0"},
        scenario(true, false));
    expectSucceeded(result);
    const auto samples = readSamples(file);
    ASSERT_EQ(samples.size(), 100000u) << result.output;
    // The program steps through an 8192-entry wave table 819 entries a
    // sample for 100 kHz at 1 MS/s.
    EXPECT_GT(streaming_test::toneShare(&samples[50000], 50000, 819.0 / 8192.0), 0.9)
        << result.output;
}

TEST(UhdExamples, RxTimedSamplesGetsItsSamplesAtTheRequestedTime)
{
    const auto result = runExample("rx_timed_samples",
        {"--args", device, "--rate", "1e6", "--nsamps", "10000", "--secs", "1.5"},
        scenario(false));
    expectSucceeded(result);
    EXPECT_NE(result.output.find("Received packet"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("1 full secs, 0.500000 frac secs"), std::string::npos)
        << result.output;
    EXPECT_EQ(result.output.find("Receive timeout before all samples received"),
        std::string::npos)
        << result.output;
}

TEST(UhdExamples, TxTimedSamplesAndTxBurstsGetTheirBurstAcks)
{
    const auto timed = runExample("tx_timed_samples",
        {"--args", device, "--rate", "1e6", "--nsamps", "10000", "--secs", "1.0"},
        scenario(true));
    expectSucceeded(timed);
    EXPECT_NE(timed.output.find("Waiting for async burst ACK... success"), std::string::npos)
        << timed.output;

    // tx_bursts waits for one acknowledgement per channel, each wait as long
    // as --secs from when its sending ends: with the streamer made in some
    // 10 ms after the time is set, a burst much longer than that would be
    // acknowledged after the wait, by the example's own timing. A short one
    // leaves the acknowledgement well inside it.
    for (const char* channels : {"0", "0,1"}) {
        SCOPED_TRACE(channels);
        const auto bursts = runExample("tx_bursts",
            {"--args", device, "--rate", "1e6", "--nsamps", "1000", "--secs", "1.0", "--freq",
                "100e6", "--channels", channels},
            scenario(true));
        expectSucceeded(bursts);
        EXPECT_NE(bursts.output.find("Waiting for async burst ACK... success"), std::string::npos)
            << bursts.output;
    }
}

TEST(UhdExamples, RxMultiSamplesOnTwoChannelsStartsBothAtTheTime)
{
    // "pps" sets the time through set_time_unknown_pps and the emulated
    // pulse, then waits a second more: 1.5 s is still ahead.
    for (const char* sync : {"now", "pps"}) {
        SCOPED_TRACE(sync);
        const auto result = runExample("rx_multi_samples",
            {"--args", device, "--channels", "0,1", "--rate", "1e6", "--nsamps", "20000",
                "--secs", "1.5", "--sync", sync},
            scenario(false));
        expectSucceeded(result);
        EXPECT_NE(result.output.find("Received packet: 680 samples, 1 full secs, 0.500000 frac secs"),
            std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find("Done!"), std::string::npos) << result.output;
        EXPECT_EQ(result.output.find("timeout"), std::string::npos) << result.output;
    }
}

#ifdef VOZODUD_SANITIZED
// Under the sanitizers the host side runs several times slower; what they
// check here is memory, the plain build checks the full rate.
constexpr const char* benchmarkRate = "2e6";
#else
constexpr const char* benchmarkRate = "10e6";
#endif

TEST(UhdExamples, BenchmarkRateAtTenMegasamplesDropsNothing)
{
    for (const char* channels : {"0", "0,1"}) {
        SCOPED_TRACE(channels);
        const auto result = runExample("benchmark_rate",
            {"--args", device, "--rx_rate", benchmarkRate, "--tx_rate", benchmarkRate, "--duration", "3",
                "--channels", channels},
            scenario(false), 120);
        expectSucceeded(result);
        EXPECT_GT(summaryValue(result.output, "Num received samples"), 0) << result.output;
        EXPECT_GT(summaryValue(result.output, "Num transmitted samples"), 0) << result.output;
        for (const char* label : {"Num dropped samples", "Num overruns detected",
                 "Num underruns detected", "Num late commands", R"(Num sequence errors \(Tx\))",
                 R"(Num sequence errors \(Rx\))"}) {
            EXPECT_EQ(summaryValue(result.output, label), 0) << label << "\n" << result.output;
        }
    }
}

TEST(UhdExamples, LatencyTestGetsAnAnswerForEveryRun)
{
    const auto result = runExample("latency_test",
        {"--args", device, "--rate", "1e6", "--nsamps", "100", "--nruns", "20", "--rtt", "0.01"},
        scenario(true));
    expectSucceeded(result);
    std::smatch acks;
    ASSERT_TRUE(std::regex_search(result.output, acks, std::regex(R"(ACKs received:\s+(\d+)/20)")))
        << result.output;
    // Every run is acknowledged or reported late; none goes unanswered.
    EXPECT_EQ(std::stoi(acks[1]) + summaryValue(result.output, "Late packets"), 20)
        << result.output;
    EXPECT_EQ(summaryValue(result.output, "Other errors"), 0) << result.output;
    EXPECT_EQ(result.output.find("Async message recv timed out"), std::string::npos)
        << result.output;
}

TEST(UhdPython, RecvNumSampsReturnsTheCarrier)
{
    ProgramRun run;
    run.program = "/usr/bin/python3";
    run.arguments = {"-c", R"(
import sys
import numpy as np
import uhd
usrp = uhd.usrp.MultiUSRP("type=b200,module=virtual")
samples = usrp.recv_num_samps(100000, 100e6, 1e6, [0], 0)
x = samples[0][10000:]
k = np.arange(len(x))
share = abs(np.sum(x * np.exp(-2j * np.pi * 0.25 * k))) ** 2 / (len(x) * np.sum(abs(x) ** 2))
print("samples %d tone share %.3f" % (samples.shape[1], share))
sys.exit(0 if samples.shape[1] == 100000 and share > 0.9 else 1)
)"};
    run.environment = scenario(false);
    run.timeLimit = std::chrono::seconds(60);
    const auto result = runProgram(run);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

} // namespace
