// The virtual board as applications first see it: at the gains they start
// with (the device's own start-up gain, which gqrx keeps, and uhd_fft's 38
// dB), the default carrier is clean, well below full scale and well above
// the noise, in the samples the module delivers.

#include "stream_fixture.hpp"

#include "tests/support/tone_measure.hpp"

#include <uhd/types/tune_request.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace {

using streaming_test::Samples;
using streaming_test::StreamFixture;
using vozodud_test::BoardKind;

constexpr double carrierOffset = 250e3; // 100.25 MHz with the receiver at 100 MHz
constexpr size_t spectrumSize = 16384;

double toDb(double power) { return 10 * std::log10(power); }

struct GainCase
{
    const char* name;
    std::optional<double> gain; // none: the device's start-up gain
    double expectedGain;
};

class DefaultScenario : public StreamFixture
{
};

TEST_P(DefaultScenario, CarrierIsCleanAtTheGainsApplicationsStartWith)
{
    const GainCase cases[] = {
        {"start-up gain", std::nullopt, 50.0},
        {"uhd_fft's gain", 38.0, 38.0},
    };
    // uhd_fft's rate, or the lowest the board takes.
    const double rate = std::max(1e6, usrp->get_rx_rates(0).start());
    usrp->set_rx_rate(rate, 0);
    usrp->set_rx_freq(uhd::tune_request_t(100e6), 0);
    for (const GainCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.gain)
            usrp->set_rx_gain(*c.gain, 0);
        EXPECT_NEAR(usrp->get_rx_gain(0), c.expectedGain, 0.05);

        auto rx = rxStream();
        rx->issue_stream_cmd(uhd::stream_cmd_t(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS));
        uhd::rx_metadata_t last;
        receive(*rx, 4096, last); // what was under way before
        const Samples x = receive(*rx, spectrumSize, last);
        rx->issue_stream_cmd(uhd::stream_cmd_t(uhd::stream_cmd_t::STREAM_MODE_STOP_CONTINUOUS));
        ASSERT_EQ(x.size(), spectrumSize);

        float largest = 0;
        for (const auto& sample : x)
            largest = std::max({largest, std::abs(sample.real()), std::abs(sample.imag())});
        const auto measured = vozodud_test::toneAndNoise(x, carrierOffset, rate, spectrumSize);
        const double carrierDbfs = toDb(measured.tonePower);
        // Below full scale by a margin, so nothing clips or folds into spurs.
        EXPECT_LE(carrierDbfs, -10.0);
        EXPECT_LT(largest, 0.5f);
        // Above all the rest of the band (noise, rounding) together.
        EXPECT_GE(carrierDbfs - toDb(measured.noisePower), 40.0) << "carrier " << carrierDbfs << " dBFS";
        std::printf("%s: carrier %.2f dBFS, %.1f dB above the rest\n", c.name, carrierDbfs, carrierDbfs - toDb(measured.noisePower));
        EXPECT_EQ(vozodud_test::strongestFrequency(x, rate, 5e3), carrierOffset);
    }
}

INSTANTIATE_TEST_SUITE_P(, DefaultScenario, testing::Values(BoardKind::oneChip, BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
