// Link faults while streaming, injected on the virtual board: lost packets
// are reported as overflows and streaming goes on; a stalled or unplugged
// link makes every data-path call return within its timeout with an error
// code or false; the streamers and the device still close cleanly.

#include "tests/support/device_fixture.hpp"
#include "virtual_board/sample_link.hpp"

#include <gtest/gtest.h>
#include <uhd/stream.hpp>

#include <algorithm>
#include <chrono>
#include <complex>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace vozodud_test;
using Clock = std::chrono::steady_clock;
using Sample = std::complex<float>;

constexpr double callTimeout = 0.1;
// How late a call may return: the issue's bound for the best of a few calls,
// and a sanity bound for every single one on a loaded machine.
constexpr double bestOverrun = 0.010;
constexpr double anyOverrun = 0.100;

// Seconds a call takes.
double timed(const std::function<void()>& call)
{
    const auto start = Clock::now();
    call();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class StreamingFaults : public DeviceFixture
{
protected:
    void SetUp() override
    {
        DeviceFixture::SetUp();
        uhd::stream_args_t streamArgs("fc32", "sc16");
        streamArgs.channels = {0};
        rx = impl->get_rx_stream(streamArgs);
        tx = impl->get_tx_stream(streamArgs);
        samples.resize(rx->get_max_num_samps());
        rx->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS);
    }
    void TearDown() override
    {
        // Destruction works whatever the link's state; then plug it back.
        rx.reset();
        tx.reset();
        DeviceFixture::TearDown();
        board().powerOn();
    }

    virtual_board::SampleLink& link() { return board().sampleLink(); }

    uhd::rx_metadata_t receiveOnce(double timeout = callTimeout)
    {
        uhd::rx_metadata_t metadata;
        received = rx->recv(samples.data(), samples.size(), metadata, timeout);
        return metadata;
    }

    // Receives until a call reports `code`. Bounded by time, not by calls:
    // the library's FIFO holds up to a few million samples, which a host
    // that fell behind (a sanitizer build on a loaded machine) may have
    // filled, and draining it takes thousands of calls.
    bool receiveUntil(uhd::rx_metadata_t::error_code_t code)
    {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline)
            if (receiveOnce().error_code == code)
                return true;
        return false;
    }

    void expectStreamingResumes()
    {
        bool clean = false;
        for (int call = 0; call < 20 && !clean; ++call) {
            const auto metadata = receiveOnce(1.0);
            clean = metadata.error_code == uhd::rx_metadata_t::ERROR_CODE_NONE
                && received == samples.size();
        }
        EXPECT_TRUE(clean) << "receiving did not recover";
    }

    uhd::rx_streamer::sptr rx;
    uhd::tx_streamer::sptr tx;
    std::vector<Sample> samples;
    size_t received = 0;
};

// Dropped packets and failed link reads alike lose samples: recv says so
// with an overflow, and the stream carries on.
TEST_P(StreamingFaults, LostPacketsAreReportedAsOverflowAndStreamingGoesOn)
{
    const std::pair<std::string, std::function<void()>> faults[] = {
        {"dropped packets", [&] { link().dropReceivePackets(0, 3); }},
        {"failed reads", [&] { link().failReads(0, 2); }},
    };
    for (const auto& [fault, arm] : faults) {
        ASSERT_TRUE(receiveUntil(uhd::rx_metadata_t::ERROR_CODE_NONE)) << fault;
        arm();
        EXPECT_TRUE(receiveUntil(uhd::rx_metadata_t::ERROR_CODE_OVERFLOW)) << fault;
        expectStreamingResumes();
    }
    EXPECT_GE(link().counters(0).receivePacketsLost, 5u);
}

// Every data-path call on a dead link comes back within its timeout.
void expectCallsReturnInTime(const std::function<double()>& call, const std::string& what)
{
    double best = 1e9;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const double seconds = call();
        EXPECT_LE(seconds, callTimeout + anyOverrun) << what;
        best = std::min(best, seconds);
    }
    EXPECT_LE(best, callTimeout + bestOverrun) << what;
}

TEST_P(StreamingFaults, StalledOrUnpluggedLinkHonoursEveryTimeout)
{
    std::vector<Sample> burst(tx->get_max_num_samps() * 4);
    // A stalled link may move again: recv times out. A board that is gone
    // is an error the application can tell from a timeout.
    struct FaultCase
    {
        std::string fault;
        std::function<void(bool)> set;
        uhd::rx_metadata_t::error_code_t receiveError;
    };
    const FaultCase faults[] = {
        {"stalled", [&](bool on) { link().setStalled(on); }, uhd::rx_metadata_t::ERROR_CODE_TIMEOUT},
        {"unplugged", [&](bool on) { link().setUnplugged(on); },
            uhd::rx_metadata_t::ERROR_CODE_BROKEN_CHAIN},
    };
    for (const auto& [fault, set, receiveError] : faults) {
        ASSERT_TRUE(receiveUntil(uhd::rx_metadata_t::ERROR_CODE_NONE)) << fault;
        set(true);
        // What the board had buffered still arrives; then recv reports the fault.
        ASSERT_TRUE(receiveUntil(receiveError)) << fault;
        if (fault == "unplugged") {
            // Even a call willing to wait for ever is told at once.
            uhd::rx_metadata_t metadata;
            const double seconds = timed([&] { metadata = receiveOnce(1e9); });
            EXPECT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_BROKEN_CHAIN);
            EXPECT_LE(seconds, callTimeout + anyOverrun);
        }
        expectCallsReturnInTime(
            [&] {
                uhd::rx_metadata_t metadata;
                const double seconds = timed([&] { receiveOnce(); });
                metadata = receiveOnce(0.0);
                EXPECT_NE(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_NONE) << fault;
                return seconds;
            },
            fault + " recv");

        // A stalled link lets the host's queue fill, and then sends take
        // less than offered; a board that is gone takes nothing at all.
        uhd::tx_metadata_t txMetadata;
        size_t sent = burst.size();
        for (int call = 0; call < 2000 && sent == burst.size(); ++call)
            sent = tx->send(burst.data(), burst.size(), txMetadata, callTimeout);
        EXPECT_LT(sent, burst.size()) << fault << ": the link took every sample";
        expectCallsReturnInTime(
            [&] { return timed([&] { sent = tx->send(burst.data(), burst.size(), txMetadata, callTimeout); }); },
            fault + " send");
        EXPECT_LT(sent, burst.size()) << fault;
        if (fault == "unplugged") {
            EXPECT_EQ(sent, 0u);
        }

        expectCallsReturnInTime(
            [&] {
                uhd::async_metadata_t event;
                return timed([&] {
                    // Events from before the fault may still be queued.
                    while (tx->recv_async_msg(event, callTimeout)) {
                    }
                });
            },
            fault + " recv_async_msg");

        set(false);
        // The host's queue drains once the link moves again.
        if (fault == "stalled")
            expectStreamingResumes();
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, StreamingFaults,
    testing::Values(BoardKind::oneChip, BoardKind::twoChip), boardKindName);

} // namespace
