// Hostile input through UHD's public API, one table: each entry is refused
// with a clear exception or error code, or taken and left sane; nothing
// crashes (the sanitized runs check for undefined behaviour too), and the
// device works normally afterwards.

#include "tests/support/device_fixture.hpp"

#include <gtest/gtest.h>
#include <uhd/exception.hpp>
#include <uhd/stream.hpp>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace vozodud_test;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// Adding one to this value wraps to 0, so a bounds check written as channel + 1 <= count would let
// it through.
constexpr size_t largestChannel = std::numeric_limits<size_t>::max();

enum class Outcome {
    refused, // throws an exception with a message
    taken,   // returns; the check then holds
    either,  // refused, or taken with the check holding
};

// One row of a table. A row that gives three values keeps the default check, which holds for
// whatever state the call leaves.
struct Case
{
    std::string input;
    Outcome outcome;
    std::function<void()> call;
    std::function<bool()> check = [] { return true; };
};

// Tests fill a vector of cases and hand it to run(), which makes the calls in table order on one
// open device and then proves that it still streams. Settings taken by one entry stay in force for
// the next, so an entry's result can depend on those before it. A test that holds its own
// streamers calls runCases() and does the closing stream check itself.
class HostileInput : public DeviceFixture
{
protected:
    // Refused: the exception, if any, as text ("" when the call returned).
    static std::string refusal(const std::function<void()>& call)
    {
        // Catches what derives from std::exception; anything else thrown passes through to the
        // test.
        try {
            call();
            return "";
        } catch (const std::exception& e) {
            const std::string text = e.what();
            // An empty string already means that the call returned, so an exception without text
            // needs some other value to count as a refusal.
            return text.empty() ? "(empty message)" : text;
        }
    }

    void run(const std::vector<Case>& cases)
    {
        runCases(cases);
        expectStreams();
    }

    void runCases(const std::vector<Case>& cases)
    {
        for (const auto& c : cases) {
            const std::string error = refusal(c.call);
            if (c.outcome == Outcome::refused) {
                // EXPECT rather than ASSERT, so that one wrong entry does not hide the results of
                // the rest of the table.
                EXPECT_NE(error, "") << c.input << " was taken";
            } else if (c.outcome == Outcome::taken) {
                EXPECT_EQ(error, "") << c.input;
            }
            // Depends on what happened, not on what was expected: an entry marked either has its
            // check run when the call returned, and skipped when it threw.
            if (error.empty()) {
                EXPECT_TRUE(c.check()) << c.input << " left the device in a bad state";
            }
            // Has to come after the check: it sets the receive gain of channel 0 to 20 and would
            // otherwise cover up what an rx gain entry left there. It runs after refusals too,
            // since a call that threw may have changed something first.
            expectUsable(c.input);
        }
    }

    // A cheap sign of life after every entry.
    void expectUsable(const std::string& after)
    {
        // A failed ASSERT leaves this function but not the loop in runCases(), so the later
        // entries still run.
        ASSERT_NO_THROW(usrp->set_rx_gain(20, 0)) << "after " << after;
        EXPECT_TRUE(std::isfinite(usrp->get_rx_rate(0))) << "after " << after;
    }

    void expectStreams()
    {
        // Entries may have left an odd but accepted rate or frequency on channel 0. Setting both
        // to ordinary values makes the check ask whether the device recovers, not whether it
        // streams with leftovers.
        usrp->set_rx_rate(10e6, 0);
        usrp->set_rx_freq(uhd::tune_request_t(100e6), 0);
        // With no channels listed, UHD streams channel 0, the one just set up.
        auto stream = usrp->get_rx_stream(uhd::stream_args_t("fc32", "sc16"));
        stream->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS);
        std::vector<std::complex<float>> samples(stream->get_max_num_samps());
        uhd::rx_metadata_t metadata;
        EXPECT_EQ(stream->recv(samples.data(), samples.size(), metadata, 1.0), samples.size());
        EXPECT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_NONE) << metadata.strerror();
    }

    static bool finite(double value) { return std::isfinite(value); }
};

TEST_P(HostileInput, DeviceArguments)
{
    struct Arguments
    {
        std::string text;
        Outcome outcome;
    };
    const Arguments cases[] = {
        // No device found: UHD's own lookup error, after it logs the reason.
        {"index=garbage", Outcome::refused},
        {"index=", Outcome::refused},
        {"index=99999999999999999999999", Outcome::refused},
        // Read like std::stoi: a leading number counts, the rest is ignored.
        {"index=-5", Outcome::either},
        {"index=1.5", Outcome::either},
        {"index= 0x", Outcome::either},
        {"master_clock_rate=61.44e6abc", Outcome::refused},
        {"master_clock_rate=", Outcome::refused},
        {"master_clock_rate=0x10", Outcome::refused},
        {"master_clock_rate=nan", Outcome::refused},
        {"master_clock_rate=inf", Outcome::refused},
        {"master_clock_rate=-inf", Outcome::refused},
        {"master_clock_rate=-80e6", Outcome::refused},
        {"master_clock_rate=0", Outcome::refused},
        {"master_clock_rate=1e300", Outcome::refused},
        {"master_clock_rate=1e-300", Outcome::refused},
        {"master_clock_rate=4.9e-324", Outcome::refused},
    };
    // The fixture's device has to let go of the board before the loop makes its own devices on it.
    closeDevice();
    for (const auto& c : cases) {
        // The returned pointer is not kept, so a device that does get made is released before the
        // next entry opens the board. For entries marked either, the text is not examined; it is
        // enough that the call ends.
        const std::string error = refusal([&] { uhd::device::make(args(c.text), uhd::device::USRP); });
        if (c.outcome == Outcome::refused) {
            EXPECT_NE(error, "") << c.text << " was taken";
        }
    }
    // The stream check works through usrp, so the fixture's device must be open again first.
    openDevice();
    expectStreams();
}

TEST_P(HostileInput, ChannelNumbers)
{
    std::vector<Case> cases;
    // The first number is one past the last valid channel. The others catch narrowing: 256 cut to
    // 8 bits and 2^32 cut to 32 bits both become 0 and would quietly address channel 0, while 2^63
    // and the largest value turn negative as signed 64-bit numbers.
    for (const size_t channel : {channelCount(), size_t{255}, size_t{256}, size_t{1} << 32,
             size_t{1} << 63, largestChannel}) {
        const std::string n = std::to_string(channel);
        // The channel is captured by value because the calls run later, in run(), when the loop
        // variable is gone.
        cases.push_back({"rx gain on channel " + n, Outcome::refused, [=] { usrp->set_rx_gain(10, channel); }});
        cases.push_back({"tx freq on channel " + n, Outcome::refused,
            [=] { usrp->set_tx_freq(uhd::tune_request_t(1e9), channel); }});
        // The rate is read, not written: for set_rx_rate the largest size_t is
        // multi_usrp::ALL_CHANS and means every channel, so it would not be refused.
        cases.push_back({"rx rate of channel " + n, Outcome::refused, [=] { usrp->get_rx_rate(channel); }});
        cases.push_back({"rx stream on channel " + n, Outcome::refused, [=] {
            uhd::stream_args_t streamArgs("fc32", "sc16");
            streamArgs.channels = {channel};
            // Asks impl directly, so multi_usrp has no part in the refusal.
            impl->get_rx_stream(streamArgs);
        }});
        cases.push_back({"tx stream on channels 0 and " + n, Outcome::refused, [=] {
            uhd::stream_args_t streamArgs("fc32", "sc16");
            // A valid channel comes first, so looking at the first list element alone would not
            // refuse this.
            streamArgs.channels = {0, channel};
            impl->get_tx_stream(streamArgs);
        }});
        cases.push_back({"property tree path of channel " + n, Outcome::refused,
            [=] { tree->access<double>("/mboards/0/rx_dsps/" + n + "/rate/value").set(1e6); }});
    }
    run(cases);
}

TEST_P(HostileInput, SettingValues)
{
    std::vector<Case> cases;
    // 4.9e-324 is the smallest positive double: it passes a test for > 0, yet its reciprocal
    // overflows to infinity.
    for (const double value : {-1.0, 0.0, 1e300, -1e300, inf, -inf, nan, 4.9e-324}) {
        // std::to_string prints six decimals, so the entries for 4.9e-324 and 0.0 carry the same
        // label, 0.000000, in failure messages.
        const std::string v = std::to_string(value);
        // A rate must read back above zero as well as finite, whereas the frequency, gain and
        // bandwidth entries below ask for a finite value alone.
        cases.push_back({"rx rate " + v, Outcome::either, [=] { usrp->set_rx_rate(value, 0); },
            [=] { return finite(usrp->get_rx_rate(0)) && usrp->get_rx_rate(0) > 0; }});
        cases.push_back({"tx rate " + v, Outcome::either, [=] { usrp->set_tx_rate(value, 1); },
            [=] { return finite(usrp->get_tx_rate(1)) && usrp->get_tx_rate(1) > 0; }});
        cases.push_back({"rx freq " + v, Outcome::either,
            [=] { usrp->set_rx_freq(uhd::tune_request_t(value), 0); },
            [=] { return finite(usrp->get_rx_freq(0)); }});
        // The target stays at a valid 1 GHz; the second argument is the LO offset, so the odd
        // value enters the split between the LO and the digital shift.
        cases.push_back({"tx freq with offset " + v, Outcome::either,
            [=] { usrp->set_tx_freq(uhd::tune_request_t(1e9, value), 0); },
            [=] { return finite(usrp->get_tx_freq(0)); }});
        cases.push_back({"rx gain " + v, Outcome::either, [=] { usrp->set_rx_gain(value, 0); },
            [=] { return finite(usrp->get_rx_gain(0)); }});
        cases.push_back({"tx gain " + v, Outcome::either, [=] { usrp->set_tx_gain(value, 1); },
            [=] { return finite(usrp->get_tx_gain(1)); }});
        cases.push_back({"rx bandwidth " + v, Outcome::either, [=] { usrp->set_rx_bandwidth(value, 0); },
            [=] { return finite(usrp->get_rx_bandwidth(0)); }});
        cases.push_back({"tx bandwidth " + v, Outcome::either, [=] { usrp->set_tx_bandwidth(value, 0); },
            [=] { return finite(usrp->get_tx_bandwidth(0)); }});
        cases.push_back({"master clock " + v, Outcome::either, [=] { usrp->set_master_clock_rate(value); },
            [=] { return finite(usrp->get_master_clock_rate()); }});
        // time_spec_t keeps whole seconds in an integer and the fraction in a double, so 1e300 and
        // nan have no exact form there. The check therefore asks for a finite time and not for the
        // value written.
        cases.push_back({"time " + v, Outcome::either,
            [=] { usrp->set_time_now(uhd::time_spec_t(value)); },
            [=] { return finite(usrp->get_time_now().get_real_secs()); }});
    }
    cases.push_back({"rx antenna \"\"", Outcome::refused, [=] { usrp->set_rx_antenna("", 0); }});
    cases.push_back({"tx antenna rx2", Outcome::refused, [=] { usrp->set_tx_antenna("rx2", 0); }});
    cases.push_back({"gain element NOPE", Outcome::refused, [=] { usrp->set_rx_gain(10, "NOPE", 0); }});
    cases.push_back({"sensor NOPE", Outcome::refused, [=] { usrp->get_rx_sensor("NOPE", 0); }});
    run(cases);
}

TEST_P(HostileInput, StreamArguments)
{
    std::vector<Case> cases;
    // Returns a call that owns copies of the formats and channels, as it runs after these
    // arguments are gone. The streamer it gets is dropped at once, so a taken entry leaves none
    // alive for the next.
    auto rxWith = [this](std::string cpu, std::string otw, std::vector<size_t> channels) {
        return [=] {
            uhd::stream_args_t streamArgs(cpu, otw);
            streamArgs.channels = channels;
            impl->get_rx_stream(streamArgs);
        };
    };
    auto txWith = [this](std::string cpu, std::string otw, std::vector<size_t> channels) {
        return [=] {
            uhd::stream_args_t streamArgs(cpu, otw);
            streamArgs.channels = channels;
            impl->get_tx_stream(streamArgs);
        };
    };
    // Near misses of fc32, in case or by a trailing blank, must not match. The sc16 wire format
    // and channel 0 are valid, which leaves the cpu format as the reason to refuse.
    for (const std::string cpu : {"FC32", "Fc32", "sc8", "fc16", "", "fc32 ", "xyz\x01"}) {
        cases.push_back({"rx cpu format '" + cpu + "'", Outcome::refused, rxWith(cpu, "sc16", {0})});
        cases.push_back({"tx cpu format '" + cpu + "'", Outcome::refused, txWith(cpu, "sc16", {0})});
    }
    // Repeated channels may be refused or taken. These rows have no check, so a taken one is
    // judged by the gain and rate calls after it and the final stream.
    cases.push_back({"rx channels 0,0", Outcome::either, rxWith("fc32", "sc16", {0, 0})});
    cases.push_back({"tx channels 1,1", Outcome::either, txWith("fc32", "sc16", {1, 1})});
    cases.push_back({"rx channels 0,1,0,1", Outcome::either, rxWith("fc32", "sc16", {0, 1, 0, 1})});
    run(cases);
}

TEST_P(HostileInput, Timeouts)
{
    auto rx = usrp->get_rx_stream(uhd::stream_args_t("fc32", "sc16"));
    auto tx = usrp->get_tx_stream(uhd::stream_args_t("fc32", "sc16"));
    std::vector<std::complex<float>> samples(rx->get_max_num_samps());
    std::vector<Case> cases;
    for (const double timeout : {-1.0, -inf, nan, 0.0, 1e300, inf, 4.9e-324}) {
        const std::string t = std::to_string(timeout);
        // Idle: nothing to wait for but a finite, sane time.
        const bool waitsLong = timeout > 1.0;
        // Comparisons with nan are false, so nan counts as not waiting, like -1.0 and 0.0. For
        // 1e300 and inf the idle entries are left out, because with no stream running they would
        // block.
        if (!waitsLong) {
            // The streamers and buffer are captured by reference and outlive runCases(); the
            // timeout is copied because it belongs to the loop.
            cases.push_back({"idle recv, timeout " + t, Outcome::taken, [&, timeout] {
                uhd::rx_metadata_t metadata;
                EXPECT_EQ(rx->recv(samples.data(), samples.size(), metadata, timeout), 0u);
                EXPECT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_TIMEOUT) << timeout;
            }});
            cases.push_back({"recv_async_msg, timeout " + t, Outcome::taken, [&, timeout] {
                uhd::async_metadata_t event;
                // Neither result is examined, as an event may or may not be queued; both calls
                // only have to come back.
                tx->recv_async_msg(event, timeout);
                impl->recv_async_msg(event, timeout);
            }});
        }
        cases.push_back({"streaming recv, timeout " + t, Outcome::taken, [&, timeout, waitsLong] {
            rx->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS);
            uhd::rx_metadata_t metadata;
            // For 0.0 a call may give a full buffer, or nothing with the timeout code; for 1e300
            // it must give a full buffer. A partial count fails in both cases.
            for (int call = 0; call < 50; ++call) {
                const size_t got = rx->recv(samples.data(), samples.size(), metadata, timeout);
                // Samples come, or (not waiting) the call says none were there.
                EXPECT_TRUE(got == samples.size()
                    || (!waitsLong && got == 0 && metadata.error_code == uhd::rx_metadata_t::ERROR_CODE_TIMEOUT))
                    << timeout << ": " << got << " " << metadata.strerror();
            }
            // The next timeout's idle entry expects 0 samples from this same streamer, so the
            // stream must not be left running.
            rx->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_STOP_CONTINUOUS);
        }});
        cases.push_back({"send, timeout " + t, Outcome::taken, [&, timeout] {
            uhd::tx_metadata_t metadata;
            // The count is not examined, since a short timeout may end the call before everything
            // is sent.
            tx->send(samples.data(), samples.size(), metadata, timeout);
            // An empty send with this flag closes the burst, so the next send entry does not
            // continue it.
            metadata.end_of_burst = true;
            tx->send(samples.data(), 0, metadata, timeout);
        }});
    }
    runCases(cases);
    // Both streamers go before expectStreams() makes its own receive streamer and changes the
    // rate.
    rx.reset();
    tx.reset();
    expectStreams();
}

// Found by the table above: on the two-chip board, writing the receive rate
// (even the same one again) while a transmit streamer that has sent lives
// leaves the receive streamer without samples once it starts again.
TEST_P(HostileInput, ReceiveRestartsAfterARateWriteWhileTransmitLives)
{
    auto rx = usrp->get_rx_stream(uhd::stream_args_t("fc32", "sc16"));
    auto tx = usrp->get_tx_stream(uhd::stream_args_t("fc32", "sc16"));
    std::vector<std::complex<float>> samples(rx->get_max_num_samps());
    uhd::rx_metadata_t metadata;
    rx->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS);
    EXPECT_EQ(rx->recv(samples.data(), samples.size(), metadata, 1.0), samples.size());
    rx->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_STOP_CONTINUOUS);
    uhd::tx_metadata_t txMetadata;
    // The transmit streamer must really have sent, and stay alive to the end of the test, for the
    // case to arise; closing the burst does not release it.
    tx->send(samples.data(), samples.size(), txMetadata, 0.1);
    txMetadata.end_of_burst = true;
    tx->send(samples.data(), 0, txMetadata, 0.1);

    // Writes back the rate just read: the write itself is under test, not a change of value.
    usrp->set_rx_rate(usrp->get_rx_rate(0), 0);
    // Restarts the same streamer; a newly made one would not show whether the existing one
    // survives the rate write.
    rx->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS);
    EXPECT_EQ(rx->recv(samples.data(), samples.size(), metadata, 1.0), samples.size())
        << metadata.strerror();
}

// Every test above runs on both boards, and channelCount() moves the first refused channel number
// with the board.
INSTANTIATE_TEST_SUITE_P(Boards, HostileInput,
    testing::Values(BoardKind::oneChip, BoardKind::twoChip), boardKindName);

} // namespace
