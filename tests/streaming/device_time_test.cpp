// The device's time on the virtual board: time/now read and set, the
// emulated pulse behind time/pps, and time/cmd.

#include "stream_fixture.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

namespace {

using streaming_test::StreamFixture;
using vozodud_test::BoardKind;

class DeviceTime : public StreamFixture
{
protected:
    uhd::time_spec_t now() { return tree->access<uhd::time_spec_t>("/mboards/0/time/now").get(); }
    uhd::time_spec_t pps() { return tree->access<uhd::time_spec_t>("/mboards/0/time/pps").get(); }

    // The pps value once it has changed from `before`, within 1.2 s.
    uhd::time_spec_t nextPps(const uhd::time_spec_t& before)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
        uhd::time_spec_t value = pps();
        while (value == before && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            value = pps();
        }
        return value;
    }
};

TEST_P(DeviceTime, NowReadsWhatWasSetAndRuns)
{
    usrp->set_time_now(uhd::time_spec_t(1.5));
    const double first = now().get_real_secs();
    EXPECT_GE(first, 1.5);
    EXPECT_LT(first, 1.7);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_GT(now().get_real_secs(), first + 0.1) << "the time stood still";

    // Received samples speak the same time: the first ones were taken
    // after the command was issued and before they came (however long
    // starting the streams took).
    auto rx = rxStream();
    const uhd::time_spec_t issued = now();
    rx->issue_stream_cmd(command(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS));
    std::vector<std::complex<float>> buffer(100);
    uhd::rx_metadata_t metadata;
    ASSERT_EQ(rx->recv(&buffer.front(), buffer.size(), metadata, 1.0), buffer.size());
    const uhd::time_spec_t received = now();
    EXPECT_GE(metadata.time_spec, issued);
    EXPECT_LE(metadata.time_spec + uhd::time_spec_t::from_ticks(buffer.size(), usrp->get_rx_rate()), received);
}

TEST_P(DeviceTime, PpsHoldsBetweenPulsesAndAdvancesByOneSecondAtEach)
{
    const uhd::time_spec_t first = nextPps(pps());
    EXPECT_EQ(pps(), first) << "the latched value must hold until the next pulse";
    const uhd::time_spec_t second = nextPps(first);
    EXPECT_NEAR((second - first).get_real_secs(), 1.0, 0.01);
}

TEST_P(DeviceTime, WrittenPpsTimeIsReadAtTheNextPulse)
{
    const uhd::time_spec_t edge = nextPps(pps());
    tree->access<uhd::time_spec_t>("/mboards/0/time/pps").set(uhd::time_spec_t(20.0));
    EXPECT_NEAR(nextPps(edge).get_real_secs(), 20.0, 0.01);
    EXPECT_GE(now().get_real_secs(), 20.0);
}

TEST_P(DeviceTime, SetTimeUnknownPpsSucceeds)
{
    // UHD waits for time/pps to change, writes it, and sleeps a second.
    usrp->set_time_unknown_pps(uhd::time_spec_t(0.0));
    const double after = usrp->get_time_now().get_real_secs();
    EXPECT_GE(after, 0.0);
    EXPECT_LT(after, 0.3);
}

TEST_P(DeviceTime, PulsesFallOnWholeSecondsAndLoadTheirTimeAtThePulse)
{
    // set_time_unknown_pps leaves the last pulse at exactly the time given.
    usrp->set_time_unknown_pps(uhd::time_spec_t(0.0));
    EXPECT_EQ(usrp->get_time_last_pps(), uhd::time_spec_t(0.0));
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    EXPECT_EQ(usrp->get_time_last_pps(), uhd::time_spec_t(1.0));

    // set_time_next_pps: the time counts on as before until the pulse.
    const uhd::time_spec_t before = now();
    usrp->set_time_next_pps(uhd::time_spec_t(10.0));
    const uhd::time_spec_t right = now();
    EXPECT_LT(right, before + uhd::time_spec_t(0.05)) << "the time jumped at the call";
    EXPECT_EQ(nextPps(usrp->get_time_last_pps()), uhd::time_spec_t(10.0));
    EXPECT_GE(now(), uhd::time_spec_t(10.0));
    EXPECT_LT(now(), uhd::time_spec_t(10.05));
}

TEST_P(DeviceTime, TimesTheCounterCannotHoldAreRefused)
{
    usrp->set_rx_rate(10e6, 0);
    const double inf = std::numeric_limits<double>::infinity();
    struct TimeCase
    {
        double seconds;
        const char* error; // null: accepted and read back
    };
    // At 10 MS/s the signed 64-bit tick count holds +-922337203685 s.
    const TimeCase cases[] = {
        {1.5, nullptr},
        {-1.0, nullptr},
        {9.2e11, nullptr},
        {-9.2e11, nullptr},
        {9.3e11, "beyond the time counter: 9.22337e+11 s at 10 MS/s"},
        {-1e15, "beyond the time counter: 9.22337e+11 s at 10 MS/s"},
        {inf, "not a time"},
        {-inf, "not a time"},
        {std::nan(""), "not a time"},
    };
    for (const TimeCase& c : cases) {
        SCOPED_TRACE(c.seconds);
        usrp->set_time_now(uhd::time_spec_t(100.0));
        if (!c.error) {
            usrp->set_time_now(uhd::time_spec_t(c.seconds));
            EXPECT_NEAR(now().get_real_secs(), c.seconds, 0.1);
            continue;
        }
        // A time accepted for the next pulse is the pulse test's concern.
        for (const char* name : {"now", "pps"}) {
            const uhd::fs_path path = std::string("/mboards/0/time/") + name;
            try {
                tree->access<uhd::time_spec_t>(path).set(uhd::time_spec_t(c.seconds));
                ADD_FAILURE() << name << " accepted";
            } catch (const uhd::value_error& e) {
                const std::string expected = std::string("Tamrix::setTime(")
                                             + (name == std::string("now") ? "NOW" : "PPS");
                EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
            }
        }
        EXPECT_GE(now(), uhd::time_spec_t(100.0)) << "a refused time changed the time";
        EXPECT_LT(now(), uhd::time_spec_t(101.0));
    }
}

INSTANTIATE_TEST_SUITE_P(, DeviceTime, testing::Values(BoardKind::oneChip, BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
