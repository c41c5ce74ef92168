// SPI failures while the device tunes, sets gains, filters and rates, or
// calibrates at stream creation. LimeSuite's results there are mostly not
// examined, so a call may come back as if it worked; what matters is that
// it returns or throws a UHD error, and that the device is fully usable as
// soon as the bus works again.

#include "tests/support/device_fixture.hpp"

#include <gtest/gtest.h>
#include <uhd/exception.hpp>
#include <uhd/stream.hpp>

#include <complex>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace vozodud_test;

class ControlFaults : public DeviceFixture
{
protected:
    // Runs the call with the next `failures` SPI transactions failing; it may
    // throw only UHD's errors.
    void withSpiFailing(size_t failures, const std::string& what, const std::function<void()>& call)
    {
        board().faults().failSpiTransactions(failures);
        try {
            call();
        } catch (const uhd::exception&) {
        } catch (const std::exception& e) {
            ADD_FAILURE() << what << ": not a UHD error: " << e.what();
        }
        board().faults().clear();
    }

    void expectStreams(const std::string& after)
    {
        auto stream = usrp->get_rx_stream(uhd::stream_args_t("fc32", "sc16"));
        stream->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS);
        std::vector<std::complex<float>> samples(stream->get_max_num_samps());
        uhd::rx_metadata_t metadata;
        EXPECT_EQ(stream->recv(samples.data(), samples.size(), metadata, 1.0), samples.size()) << after;
        EXPECT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_NONE) << after;
        stream->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_STOP_CONTINUOUS);
    }
};

TEST_P(ControlFaults, FailedSpiLeavesTheDeviceUsable)
{
    auto number = [](double value) { return std::to_string(value); };
    struct Case
    {
        std::string setting;
        std::function<void()> set;
        // What the device reads back after the setting, as text.
        std::function<std::string()> read;
    };
    const Case cases[] = {
        {"rx frequency", [&] { usrp->set_rx_freq(uhd::tune_request_t(433e6), 0); },
            [&] { return number(usrp->get_rx_freq(0)) + usrp->get_rx_sensor("lo_locked", 0).value; }},
        {"tx frequency", [&] { usrp->set_tx_freq(uhd::tune_request_t(915e6), 1); },
            [&] { return number(usrp->get_tx_freq(1)); }},
        {"rx gain", [&] { usrp->set_rx_gain(40, 0); }, [&] { return number(usrp->get_rx_gain(0)); }},
        {"tx gain", [&] { usrp->set_tx_gain(30, 0); }, [&] { return number(usrp->get_tx_gain(0)); }},
        {"rx bandwidth", [&] { usrp->set_rx_bandwidth(5e6, 0); },
            [&] { return number(usrp->get_rx_bandwidth(0)); }},
        {"rx rate", [&] { usrp->set_rx_rate(5e6, 0); }, [&] { return number(usrp->get_rx_rate(0)); }},
        {"rx antenna", [&] { usrp->set_rx_antenna("RX2", 0); }, [&] { return usrp->get_rx_antenna(0); }},
        {"dc offset", [&] { usrp->set_rx_dc_offset(false, 0); }, [] { return std::string(); }},
        {"temperature", [&] { usrp->get_rx_sensor("temp", 0); }, [] { return std::string(); }},
    };
    // What each setting reads back on a healthy bus, once all of them are
    // in place (the rate moves what the frequency reads).
    for (const auto& c : cases)
        c.set();
    std::vector<std::string> healthy;
    for (const auto& c : cases) {
        c.set();
        healthy.push_back(c.read());
    }
    for (const size_t failures : {size_t{1}, size_t{7}, size_t{100000}}) {
        for (size_t i = 0; i < std::size(cases); ++i) {
            const auto& c = cases[i];
            const std::string what = c.setting + " with " + std::to_string(failures) + " SPI failures";
            withSpiFailing(failures, what, c.set);
            ASSERT_NO_THROW(c.set()) << what;
            EXPECT_EQ(c.read(), healthy[i]) << what;
        }
        expectStreams("after " + std::to_string(failures) + " SPI failures");
    }
}

// A calibration runs when a stream is made after a retune; its failure does
// not stop the stream creation.
TEST_P(ControlFaults, FailedCalibrationStillGivesAStreamer)
{
    for (const size_t failures : {size_t{1}, size_t{20}, size_t{100000}}) {
        usrp->set_rx_freq(uhd::tune_request_t(800e6 + 1e6 * double(failures % 97)), 0);
        usrp->set_tx_freq(uhd::tune_request_t(800e6 + 1e6 * double(failures % 97)), 0);
        uhd::rx_streamer::sptr rx;
        uhd::tx_streamer::sptr tx;
        withSpiFailing(failures, "calibration", [&] {
            rx = usrp->get_rx_stream(uhd::stream_args_t("fc32", "sc16"));
            tx = usrp->get_tx_stream(uhd::stream_args_t("fc32", "sc16"));
        });
        EXPECT_NE(rx, nullptr) << failures;
        EXPECT_NE(tx, nullptr) << failures;
        rx.reset();
        tx.reset();
        expectStreams("after a calibration with " + std::to_string(failures) + " SPI failures");
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, ControlFaults,
    testing::Values(BoardKind::oneChip, BoardKind::twoChip), boardKindName);

} // namespace
