// Timed commands on the virtual board, judged in the received samples: a
// setting made at a command time must change the carrier at that time of the
// receive stream's own time stamps.

#include "stream_fixture.hpp"

#include <uhd/usrp/multi_usrp.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

namespace {

using streaming_test::StreamFixture;
using vozodud_test::BoardKind;
using Samples = std::vector<std::complex<float>>;

constexpr double carrierHz = 100.25e6;
constexpr double tunedHz = 100e6;

// How far from its command time a setting may land in the samples: how far
// the device clock's estimate of the board's counter trails it (the receive
// thread's wake-up after each transfer), the worker's wake-up and the
// handler's own run; on a loaded host, in the best of a few trials (figures
// in docs/differences_from_b210.md).
#ifdef VOZODUD_SANITIZED
// The sanitizers slow the host several times over: what they check here is
// memory and threads, at rates it keeps up with; the plain build checks the
// timing at every rate.
constexpr double landingBound = 5e-3;
constexpr double queuedLandingBound = 10e-3;
const std::vector<double> testedRates{1e6};
constexpr double twoChannelRate = 1e6;
#else
constexpr double landingBound = 1e-3;
// Queued commands land one after the other in one go, not tried again:
// each within what a single landing keeps on a loaded host (figures in
// docs/differences_from_b210.md); how close they come is the tests of a
// single setting's concern.
constexpr double queuedLandingBound = 5e-3;
const std::vector<double> testedRates{1e6, 2.5e6, 5e6, 10e6, 20e6};
constexpr double twoChannelRate = 5e6;
#endif
// The change is found to a few samples; never earlier than its time.
constexpr double earliestSeconds = 20e-6;

// What the stream delivered around a time, per channel.
struct Capture
{
    uhd::time_spec_t start;
    double rate = 0;
    std::vector<Samples> channels;
    // An overflow inside the window: the landing cannot be judged.
    bool lostSamples = false;
};

// A per-sample figure of the carrier: its frequency from one sample to the
// next, or its magnitude.
using Feature = std::vector<double>;

Feature frequencyOf(const Samples& x, double rate)
{
    Feature f;
    for (size_t n = 0; n + 1 < x.size(); ++n)
        f.push_back(std::arg(std::complex<double>(x[n + 1]) * std::conj(std::complex<double>(x[n])))
                    * rate / (2 * M_PI));
    return f;
}

// The frequency over a stretch, from the phase steps summed: unlike a
// median of single steps, not biased by the 12-bit rounding of a carrier
// that turns a small fraction of a cycle per sample.
double frequencyOver(const Samples& x, size_t from, size_t to, double rate)
{
    std::complex<double> sum = 0;
    for (size_t n = from; n + 1 < to; ++n)
        sum += std::complex<double>(x[n + 1]) * std::conj(std::complex<double>(x[n]));
    return std::arg(sum) * rate / (2 * M_PI);
}

Feature levelOf(const Samples& x)
{
    Feature f;
    for (const auto& sample : x)
        f.push_back(std::abs(sample));
    return f;
}

double median(Feature values)
{
    if (values.empty())
        return std::nan("");
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

double medianOf(const Feature& f, size_t from, size_t to)
{
    return median(Feature(f.begin() + from, f.begin() + to));
}

// The first sample from which the figure holds its later value: where at
// least 28 of 32 samples are nearer the value of the last quarter than that
// of the first. The size of f when it never changes.
size_t changeIndex(const Feature& f)
{
    const double before = medianOf(f, 0, f.size() / 4);
    const double after = medianOf(f, f.size() * 3 / 4, f.size());
    const size_t run = 32;
    for (size_t n = 0; n + run <= f.size(); ++n) {
        size_t nearer = 0;
        for (size_t k = n; k < n + run; ++k)
            nearer += std::abs(f[k] - after) < std::abs(f[k] - before);
        if (nearer >= 28)
            return n;
    }
    return f.size();
}

class TimedCommands : public StreamFixture
{
protected:
    void SetUp() override
    {
        StreamFixture::SetUp();
        virtual_board::Scenario scenario;
        scenario.carriers = {{carrierHz, -40.0}};
        board().setScenario(scenario);
    }

    void prepare(double rate, const std::vector<size_t>& channels)
    {
        for (const size_t channel : channels) {
            usrp->set_rx_rate(rate, channel);
            usrp->set_rx_freq(tunedHz, channel);
            usrp->set_rx_gain(20, channel);
        }
        rx = rxStream("fc32", channels);
        usrp->set_time_now(uhd::time_spec_t(0.0));
        rx->issue_stream_cmd(command(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS));
    }

    // Receives until `halfWidth` past `at`, keeping what lies within
    // `halfWidth` of it.
    Capture captureAround(const uhd::time_spec_t& at, double halfWidth)
    {
        Capture capture;
        capture.rate = usrp->get_rx_rate(0);
        const size_t channels = rx->get_num_channels();
        capture.channels.resize(channels);
        const size_t chunk = rx->get_max_num_samps();
        std::vector<Samples> buffers(channels, Samples(chunk));
        std::vector<void*> pointers;
        for (auto& buffer : buffers)
            pointers.push_back(buffer.data());
        const uhd::time_spec_t from = at - uhd::time_spec_t(halfWidth);
        const uhd::time_spec_t to = at + uhd::time_spec_t(halfWidth);
        bool started = false;
        for (int calls = 0; calls < 100000; ++calls) {
            uhd::rx_metadata_t metadata;
            const size_t got = rx->recv(pointers, chunk, metadata, 1.0);
            // Samples lost before the window do not matter; within it they would.
            if (metadata.error_code == uhd::rx_metadata_t::ERROR_CODE_OVERFLOW) {
                if (!started)
                    continue;
                capture.lostSamples = true;
                break;
            }
            EXPECT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_NONE) << metadata.strerror();
            if (metadata.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE)
                break;
            const uhd::time_spec_t end = metadata.time_spec + uhd::time_spec_t(got / capture.rate);
            if (end < from)
                continue;
            if (!started) {
                capture.start = metadata.time_spec;
                started = true;
            }
            for (size_t c = 0; c < channels; ++c)
                capture.channels[c].insert(capture.channels[c].end(), buffers[c].begin(),
                    buffers[c].begin() + got);
            if (end > to)
                break;
        }
        return capture;
    }

    // Seconds from `at` to where the figure changes in the capture; infinite
    // when it does not change there (a setting that never came, or came
    // later than the capture reaches).
    static double landing(const Capture& capture, const Feature& f, const uhd::time_spec_t& at)
    {
        // A sanitized or loaded host may drop packets, which the stream
        // reports as an overflow (its own tests judge that); lost samples
        // hide where a setting landed, which makes a trial to try again.
        if (capture.lostSamples) {
            std::printf("samples lost around a command time\n");
            return std::numeric_limits<double>::infinity();
        }
        if (f.size() < 64) {
            ADD_FAILURE() << "nothing was captured around the time";
            return std::numeric_limits<double>::infinity();
        }
        const size_t index = changeIndex(f);
        if (index == f.size())
            return std::numeric_limits<double>::infinity();
        return (capture.start + uhd::time_spec_t(index / capture.rate) - at).get_real_secs();
    }

    // A trial of queued commands made again, with fresh times, until its
    // captures lost no samples.
    template <class Trial>
    std::vector<Capture> untilNothingLost(Trial trial)
    {
        const auto lost = [](const Capture& capture) { return capture.lostSamples; };
        std::vector<Capture> captures;
        for (int attempt = 0; attempt < 3; ++attempt) {
            captures = trial();
            if (std::none_of(captures.begin(), captures.end(), lost))
                return captures;
            rx.reset();
        }
        ADD_FAILURE() << "samples were lost around the command times in 3 trials";
        return captures;
    }

    uhd::time_spec_t inFuture(double seconds) { return usrp->get_time_now() + uhd::time_spec_t(seconds); }

    // How late a timed setting lands, judged by the best of a few trials: a
    // loaded host that keeps the worker or the handler from a core at that
    // moment shows as one late trial, a fault in the timing as every trial
    // late. A trial checks the rest itself and returns how late it landed.
    template <typename Trial>
    static double bestLanding(Trial trial)
    {
        double best = 1e9;
        for (int k = 0; k < 3 && best > landingBound; ++k)
            best = std::min(best, trial());
        return best;
    }

    std::vector<double> ratesOnTheBoard() const
    {
        std::vector<double> rates;
        for (const double rate : testedRates)
            if (rates.empty() || rates.back() != onTheBoard(rate))
                rates.push_back(onTheBoard(rate));
        return rates;
    }

    uhd::rx_streamer::sptr rx;
};

TEST_P(TimedCommands, RetuneLandsAtItsTimeInTheSamples)
{
    for (const double rate : ratesOnTheBoard()) {
        SCOPED_TRACE(rate);
        prepare(rate, {0});
        // A hopping application visits its frequencies again: LimeSuite's
        // first tune to one searches the VCOs for milliseconds, what this
        // test does not measure (docs/differences_from_b210.md).
        usrp->set_rx_freq(tunedHz + 100e3, 0);
        const double late = bestLanding([&] {
            usrp->set_rx_freq(tunedHz, 0);
            const uhd::time_spec_t at = inFuture(0.25);
            usrp->set_command_time(at);
            usrp->set_rx_freq(tunedHz + 100e3, 0);
            usrp->clear_command_time();
            const Capture capture = captureAround(at, 0.02);
            const Feature f = frequencyOf(capture.channels[0], capture.rate);
            const double trialLate = landing(capture, f, at);
            std::printf("rate %g: retune landed %+.1f us from its time\n", rate, trialLate * 1e6);
            EXPECT_GE(trialLate, -earliestSeconds);
            if (std::isfinite(trialLate)) {
                const Samples& x = capture.channels[0];
                EXPECT_NEAR(frequencyOver(x, 0, x.size() / 4, rate), carrierHz - tunedHz, 2e3);
                EXPECT_NEAR(frequencyOver(x, x.size() * 3 / 4, x.size(), rate), carrierHz - tunedHz - 100e3, 2e3);
            }
            return trialLate;
        });
        EXPECT_LE(late, landingBound);
        rx.reset();
    }
}

TEST_P(TimedCommands, GainChangeLandsAtItsTimeInTheSamples)
{
    for (const double rate : ratesOnTheBoard()) {
        SCOPED_TRACE(rate);
        prepare(rate, {0});
        const double late = bestLanding([&] {
            const uhd::time_spec_t at = inFuture(0.25);
            usrp->set_rx_gain(10, 0);
            const double before = usrp->get_rx_gain(0);
            usrp->set_command_time(at);
            usrp->set_rx_gain(30, 0);
            usrp->clear_command_time();
            const Capture capture = captureAround(at, 0.02);
            const Feature f = levelOf(capture.channels[0]);
            const double trialLate = landing(capture, f, at);
            std::printf("rate %g: gain change landed %+.1f us from its time\n", rate, trialLate * 1e6);
            EXPECT_GE(trialLate, -earliestSeconds);
            if (std::isfinite(trialLate)) {
                const double stepDb = 20 * std::log10(medianOf(f, f.size() * 3 / 4, f.size()) / medianOf(f, 0, f.size() / 4));
                // How big the step is, is the gain tests' concern; here only that it came.
                EXPECT_GT(stepDb, 15) << "read back " << usrp->get_rx_gain(0) - before << " dB";
            }
            return trialLate;
        });
        EXPECT_LE(late, landingBound);
        rx.reset();
    }
}

TEST_P(TimedCommands, QueuedGainChangesLandInTurnAndChannelOneLeavesChannelZeroAlone)
{
    const double rate = onTheBoard(twoChannelRate);
    const std::vector<double> gains{10, 20, 30};
    uhd::time_spec_t first;
    // Every window is captured even after a loss, so that no command of a
    // failed trial is left to land in the next.
    const std::vector<Capture> captures = untilNothingLost([&] {
        prepare(rate, {0, 1});
        usrp->set_rx_gain(0, 1);
        first = inFuture(0.25);
        const auto issued = std::chrono::steady_clock::now();
        for (size_t k = 0; k < gains.size(); ++k) {
            usrp->set_command_time(first + uhd::time_spec_t(0.05 * k));
            usrp->set_rx_gain(gains[k], 1);
        }
        usrp->clear_command_time();
        EXPECT_LT(std::chrono::steady_clock::now() - issued, std::chrono::milliseconds(100))
            << "a timed write must return at once";
        std::vector<Capture> windows;
        for (size_t k = 0; k < gains.size(); ++k)
            windows.push_back(captureAround(first + uhd::time_spec_t(0.05 * k), 0.02));
        return windows;
    });
    for (size_t k = 0; k < gains.size(); ++k) {
        SCOPED_TRACE(k);
        const uhd::time_spec_t at = first + uhd::time_spec_t(0.05 * k);
        const Capture& capture = captures[k];
        const Feature changed = levelOf(capture.channels[1]);
        const double late = landing(capture, changed, at);
        EXPECT_GE(late, -earliestSeconds);
        EXPECT_LE(late, queuedLandingBound);
        const double stepDb = 20 * std::log10(medianOf(changed, changed.size() * 3 / 4, changed.size())
                                              / medianOf(changed, 0, changed.size() / 4));
        EXPECT_GT(stepDb, 7);
        const Feature untouched = levelOf(capture.channels[0]);
        const double driftDb = 20 * std::log10(medianOf(untouched, untouched.size() * 3 / 4, untouched.size())
                                               / medianOf(untouched, 0, untouched.size() / 4));
        EXPECT_NEAR(driftDb, 0, 0.2) << "channel 0 changed";
    }
}

TEST_P(TimedCommands, PastDueAndClearedCommandTimesActAtOnce)
{
    const auto gainOnChip = [this] { return impl->getGain(uhd::RX_DIRECTION, 0); };
    usrp->set_rx_gain(20, 0);
    usrp->set_command_time(usrp->get_time_now() - uhd::time_spec_t(1.0));
    usrp->set_rx_gain(40, 0);
    EXPECT_NEAR(gainOnChip(), 40, 1.0) << "a command time already past acts at once";

    usrp->set_command_time(usrp->get_time_now() + uhd::time_spec_t(0.3));
    usrp->set_rx_gain(50, 0);
    EXPECT_NEAR(gainOnChip(), 40, 1.0) << "a timed write acted before its time";
    EXPECT_NEAR(usrp->get_rx_gain(0), 50, 1.0) << "a waiting write reads back as what it will set";
    usrp->clear_command_time();
    // Untimed, but issued after a waiting one: it follows it.
    usrp->set_rx_gain(60, 0);
    EXPECT_NEAR(gainOnChip(), 40, 1.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_NEAR(gainOnChip(), 60, 1.0);
    usrp->set_rx_gain(30, 0);
    EXPECT_NEAR(gainOnChip(), 30, 1.0) << "with nothing waiting, an untimed write acts at once";
}

TEST_P(TimedCommands, ACommandFailingAtItsTimeIsReported)
{
    EXPECT_THROW(usrp->set_rx_antenna("bogus", 0), uhd::exception) << "untimed, the caller hears of it";
    const auto captured = vozodud_test::captureStdout([this] {
        usrp->set_command_time(usrp->get_time_now() + uhd::time_spec_t(0.1));
        usrp->set_rx_antenna("bogus", 0);
        usrp->clear_command_time();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    });
    EXPECT_EQ(vozodud_test::errorText(captured.error), "");
    EXPECT_NE(captured.output.find("Tamrix::TimedCommands() command run at"), std::string::npos) << captured.output;
    EXPECT_NE(captured.output.find("Tamrix::setAntenna(RX, bogus)"), std::string::npos) << captured.output;
    EXPECT_EQ(usrp->get_rx_antenna(0), "RX2") << "the refused antenna was stored";
}

TEST_P(TimedCommands, ATimedNumberThatIsNotANumberIsRefusedAtOnce)
{
    // Read back meanwhile as the value it would give, it would be NaN until
    // it failed on the worker.
    const double bandwidth = usrp->get_rx_bandwidth(0);
    usrp->set_command_time(usrp->get_time_now() + uhd::time_spec_t(10.0));
    EXPECT_THROW(usrp->set_rx_bandwidth(std::nan(""), 0), uhd::value_error);
    EXPECT_EQ(usrp->get_rx_bandwidth(0), bandwidth);
    usrp->clear_command_time();
}

TEST_P(TimedCommands, TimedReadOfTheTimeAnswersAtItsTime)
{
    const double late = bestLanding([&] {
        const uhd::time_spec_t at = usrp->get_time_now() + uhd::time_spec_t(0.2);
        usrp->set_command_time(at);
        const uhd::time_spec_t answer = usrp->get_time_now();
        usrp->clear_command_time();
        EXPECT_GE(answer, at);
        return (answer - at).get_real_secs();
    });
    EXPECT_LT(late, landingBound);
}

TEST_P(TimedCommands, DeviceGoingAwayDropsWhatWaits)
{
    usrp->set_command_time(usrp->get_time_now() + uhd::time_spec_t(100.0));
    usrp->set_rx_freq(tunedHz + 1e6, 0);
    usrp->set_rx_gain(10, 0);
    const auto before = std::chrono::steady_clock::now();
    closeDevice();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
    // The board is free again: a new device opens on it.
    openDevice();
}

INSTANTIATE_TEST_SUITE_P(Boards, TimedCommands,
    testing::Values(BoardKind::oneChip, BoardKind::twoChip), vozodud_test::boardKindName);

} // namespace
