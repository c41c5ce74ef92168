// Tuning: the synthesizer behind a front end's frequency, the TSP's NCO
// behind a DSP chain's, with its sign in the spectrum-control field.

#include "channel_fixture.hpp"
#include "received_carrier.hpp"

#include <uhd/exception.hpp>
#include <uhd/types/tune_request.hpp>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

using namespace channel_test;

namespace {

class TuningTest : public ChannelFixture
{
protected:
    double frontendFrequency(uhd::direction_t direction, size_t channel)
    {
        return read<double>(frontendPath(direction, channel) + "/freq/value");
    }
    double dspFrequency(uhd::direction_t direction, size_t channel)
    {
        return read<double>(dspPath(direction, channel) + "/freq/value");
    }

    // Runs `body` with a streamer's arguments for each channel of the board,
    // its chips at mask revision 1 (as built), then 0.
    template <typename Body>
    void onEveryChannelOfBothMasks(Body&& body)
    {
        for (const uint16_t mask : {uint16_t(1), uint16_t(0)}) {
            for (size_t chip = 0; chip < board().chipCount(); ++chip)
                board().setChipMaskRevision(chip, mask);
            for (size_t channel = 0; channel < channelCount(); ++channel) {
                SCOPED_TRACE(testing::Message() << "mask " << mask << " channel " << channel);
                uhd::stream_args_t args("fc32");
                args.channels = {channel};
                body(channel, args);
            }
        }
    }
};

constexpr double ncoResolution = 20e6 / 4294967296.0;

TEST_P(TuningTest, RangesFollowTheSynthesizerAndTheTspClock)
{
    for (const auto direction : {uhd::RX_DIRECTION, uhd::TX_DIRECTION}) {
        const auto rf = read<uhd::meta_range_t>(frontendPath(direction, lastChannel()) + "/freq/range");
        ASSERT_EQ(rf.size(), 1u);
        EXPECT_EQ(rf[0].to_pp_string(), uhd::range_t(3e7, 3.8e9, 0).to_pp_string());
        const auto bb = read<uhd::meta_range_t>(dspPath(direction, lastChannel()) + "/freq/range");
        ASSERT_EQ(bb.size(), 1u);
        EXPECT_EQ(bb[0].to_pp_string(), uhd::range_t(-10e6, 10e6, 0).to_pp_string());
    }
    EXPECT_TRUE(impl->getFrequencyRange(uhd::RX_DIRECTION, 0, "rf").empty());
}

TEST_P(TuningTest, SynthesizerIsClampedToItsRange)
{
    const struct
    {
        double requested;
        double programmed;
    } cases[] = {{10e6, 30e6}, {6e9, 3.8e9}, {100e6, 100e6}, {2.4e9, 2.4e9}};
    for (const auto direction : {uhd::RX_DIRECTION, uhd::TX_DIRECTION}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << directionName(direction) << " " << c.requested);
            write<double>(frontendPath(direction, lastChannel()) + "/freq/value", c.requested);
            EXPECT_NEAR(frontendFrequency(direction, lastChannel()), c.programmed, 100.0);
            EXPECT_DOUBLE_EQ(frontendFrequency(direction, lastChannel()),
                impl->getRFIC(lastChannel())->GetFrequencySX(direction == uhd::TX_DIRECTION));
        }
    }
}

struct MixerCase
{
    uhd::direction_t direction;
    double requested;
    double readBack;
    uint16_t bypass;
    // The spectrum-control field as written: receive works it the other way
    // round on chips of mask revision 0.
    uint16_t spectrumControlMaskZero;
    uint16_t spectrumControlMaskNonZero;
};

const MixerCase mixerCases[] = {
    {uhd::TX_DIRECTION, 0.0, 0.0, 1, 0, 0},
    {uhd::RX_DIRECTION, 0.0, 0.0, 1, 1, 0},
    {uhd::TX_DIRECTION, -1e6, -1e6, 0, 1, 1},
    {uhd::TX_DIRECTION, 1e6, 1e6, 0, 0, 0},
    {uhd::RX_DIRECTION, 1e6, 1e6, 0, 1, 0},
    {uhd::RX_DIRECTION, -1e6, -1e6, 0, 0, 1},
    {uhd::TX_DIRECTION, 10e6, 10e6, 0, 0, 0},
    {uhd::TX_DIRECTION, 15e6, 10e6, 0, 0, 0},
    {uhd::RX_DIRECTION, -15e6, -10e6, 0, 0, 1},
    {uhd::RX_DIRECTION, 1e300, 10e6, 0, 1, 0},
};

TEST_P(TuningTest, MixerCarriesTheSignAndBypassesAtZero)
{
    // The chip as built (mask 1), then a chip of mask revision 0, whose
    // receive spectrum control works the other way round.
    for (const uint16_t mask : {uint16_t(1), uint16_t(0)}) {
        for (size_t chip = 0; chip < board().chipCount(); ++chip)
            board().setChipMaskRevision(chip, mask);
        const bool maskNonZero = mask != 0;
        for (const size_t channel : {size_t(0), lastChannel()}) {
            for (const auto& c : mixerCases) {
                SCOPED_TRACE(testing::Message() << directionName(c.direction) << " channel "
                                                << channel << " " << c.requested << " mask "
                                                << (maskNonZero ? "non-zero" : "zero"));
                const bool transmit = c.direction == uhd::TX_DIRECTION;
                write<double>(dspPath(c.direction, channel) + "/freq/value", c.requested);
                EXPECT_NEAR(dspFrequency(c.direction, channel), c.readBack, ncoResolution);
                EXPECT_EQ(field(channel, transmit ? LMS7param(CMIX_BYP_TXTSP) : LMS7param(CMIX_BYP_RXTSP)),
                    c.bypass);
                EXPECT_EQ(field(channel, transmit ? LMS7param(CMIX_SC_TXTSP) : LMS7param(CMIX_SC_RXTSP)),
                    maskNonZero ? c.spectrumControlMaskNonZero : c.spectrumControlMaskZero);
            }
        }
    }
}

TEST_P(TuningTest, UnknownComponentNamesAreRefused)
{
    const auto before = impl->getRFIC(0)->GetFrequencySX(false);
    for (const char* name : {"rf", "bb", "RF ", "", "IF"}) {
        SCOPED_TRACE(name);
        try {
            impl->setFrequency(uhd::RX_DIRECTION, 0, name, 1e9);
            ADD_FAILURE() << "accepted";
        } catch (const uhd::runtime_error& error) {
            EXPECT_EQ(error.what(), "RuntimeError: Tamrix::setFrequency(" + std::string(name) + ") unknown name");
        }
        try {
            impl->getFrequency(uhd::TX_DIRECTION, 0, name);
            ADD_FAILURE() << "accepted";
        } catch (const uhd::runtime_error& error) {
            EXPECT_EQ(error.what(), "RuntimeError: Tamrix::getFrequency(" + std::string(name) + ") unknown name");
        }
    }
    EXPECT_DOUBLE_EQ(impl->getRFIC(0)->GetFrequencySX(false), before);
}

TEST_P(TuningTest, FrequenciesThatAreNotNumbersAreRefusedUntouched)
{
    for (const auto direction : {uhd::RX_DIRECTION, uhd::TX_DIRECTION}) {
        SCOPED_TRACE(directionName(direction));
        write<double>(frontendPath(direction, 0) + "/freq/value", 1e9);
        write<double>(dspPath(direction, 0) + "/freq/value", -2e6);
        EXPECT_EQ(spiTransactionsOf([&] {
            EXPECT_THROW(write<double>(frontendPath(direction, 0) + "/freq/value", std::nan("")),
                uhd::value_error);
            EXPECT_THROW(write<double>(dspPath(direction, 0) + "/freq/value", std::nan("")),
                uhd::value_error);
        }),
            0u);
        EXPECT_NEAR(frontendFrequency(direction, 0), 1e9, 100.0);
        EXPECT_NEAR(dspFrequency(direction, 0), -2e6, ncoResolution);
    }
}

uhd::tune_request_t manualTune(double rf, double dsp)
{
    uhd::tune_request_t request;
    request.rf_freq_policy = uhd::tune_request_t::POLICY_MANUAL;
    request.rf_freq = rf;
    request.dsp_freq_policy = uhd::tune_request_t::POLICY_MANUAL;
    request.dsp_freq = dsp;
    return request;
}

struct TuneCase
{
    const char* name;
    uhd::tune_request_t request;
    double centre; // where the channel is tuned, as UHD reports it
};

// UHD splits a tune between the synthesizer and the NCO; the receive NCO
// carries the difference with its sign (rf - centre).
const TuneCase receiveTuneCases[] = {
    {"RF only", uhd::tune_request_t(100e6), 100e6},
    {"LO offset +2 MHz", uhd::tune_request_t(100e6, 2e6), 100e6},
    {"LO offset -2 MHz", uhd::tune_request_t(100e6, -2e6), 100e6},
    {"LO offset +4.5 MHz", uhd::tune_request_t(433.92e6, 4.5e6), 433.92e6},
    {"LO offset -0.3 MHz", uhd::tune_request_t(1.2e9, -0.3e6), 1.2e9},
    {"manual DSP +1 MHz", manualTune(101e6, 1e6), 100e6},
    {"manual DSP -1 MHz", manualTune(99e6, -1e6), 100e6},
    {"manual DSP +9 MHz", manualTune(109e6, 9e6), 100e6},
    {"manual DSP -9.5 MHz", manualTune(2.39e9, -9.5e6), 2.3995e9},
    {"below the synthesizer", uhd::tune_request_t(25e6), 25e6},
    {"below the synthesizer by the NCO's half", uhd::tune_request_t(20e6), 20e6},
    {"below everything (clipped)", uhd::tune_request_t(10e6), 20e6},
    {"above the synthesizer", uhd::tune_request_t(3.805e9), 3.805e9},
    {"above everything (clipped)", uhd::tune_request_t(5e9), 3.81e9},
    {"at the synthesizer's top", uhd::tune_request_t(3.8e9), 3.8e9},
};

constexpr double carrierOffset = 250e3;

// The virtual antenna's carrier arrives where the tune result puts it, on
// every side of every chip, whichever mask revision the chip has.
TEST_P(TuningTest, ReceivedCarrierSitsWhereTheTuneResultSays)
{
    onEveryChannelOfBothMasks([&](size_t channel, const uhd::stream_args_t& args) {
        const auto rx = usrp->get_rx_stream(args);
        usrp->set_rx_gain(0, channel);
        const double rate = usrp->get_rx_rate(channel);
        for (const auto& c : receiveTuneCases) {
            SCOPED_TRACE(c.name);
            const double carrier = c.centre + carrierOffset;
            placeCarrier(board(), carrier);
            const auto result = usrp->set_rx_freq(c.request, channel);
            const double reportedCentre = result.actual_rf_freq - result.actual_dsp_freq;
            // A manual synthesizer frequency and the NCO's top lie on the
            // chip's grids, a few hertz from the figures asked.
            EXPECT_NEAR(reportedCentre, c.centre, 25.0);
            EXPECT_DOUBLE_EQ(usrp->get_rx_freq(channel), reportedCentre);
            const auto samples = receiveSettled(*rx, rate, 4000);
            EXPECT_NEAR(levelAt(samples, carrier - reportedCentre, rate), carrierLevelDbfs, 0.5);
        }
    });
}

// The transmit NCO carries the difference the other way (centre - rf).
#ifdef VOZODUD_SANITIZED
// A sanitized host keeps up with a quarter of the rate the range ends need:
// shifts of both signs, by the LO offset and by hand, that fit in it.
constexpr double loopbackRate = 2.5e6;
const TuneCase transmitTuneCases[] = {
    {"RF only", uhd::tune_request_t(100e6), 100e6},
    {"LO offset +1 MHz", uhd::tune_request_t(100e6, 1e6), 100e6},
    {"LO offset -1 MHz", uhd::tune_request_t(433.92e6, -1e6), 433.92e6},
    {"manual DSP +0.5 MHz", manualTune(99.5e6, 0.5e6), 100e6},
    {"manual DSP -1 MHz", manualTune(2.401e9, -1e6), 2.4e9},
};
#else
constexpr double loopbackRate = 0; // the rate the device starts with
const TuneCase transmitTuneCases[] = {
    {"RF only", uhd::tune_request_t(100e6), 100e6},
    {"LO offset +2 MHz", uhd::tune_request_t(100e6, 2e6), 100e6},
    {"LO offset -2 MHz", uhd::tune_request_t(100e6, -2e6), 100e6},
    {"LO offset +4.5 MHz", uhd::tune_request_t(433.92e6, 4.5e6), 433.92e6},
    {"manual DSP +1 MHz", manualTune(99e6, 1e6), 100e6},
    {"manual DSP -4 MHz", manualTune(2.404e9, -4e6), 2.4e9},
    {"below the synthesizer", uhd::tune_request_t(25e6), 25e6},
    {"above the synthesizer", uhd::tune_request_t(3.805e9), 3.805e9},
};
#endif

#ifdef VOZODUD_SANITIZED
// A sanitized host takes longer to set a stream going and to hand the
// burst over: the burst's time lies further ahead, at the same rate.
constexpr double burstLead = 0.3;
#else
constexpr double burstLead = 0.05;
#endif

// What the channel's receiver gets back, in loopback, of a tone sent as one
// timed burst: the stretch of the receive window the tone is heard in (when
// the burst plays is the transmitter's business, not the mixer's).
vozodud_test::Samples loopedBack(uhd::usrp::multi_usrp& usrp, uhd::tx_streamer& tx,
    uhd::rx_streamer& rx, double toneHz, double rate)
{
    constexpr size_t length = 20000;
    std::vector<std::complex<float>> tone(length);
    for (size_t n = 0; n < length; ++n)
        tone[n] = std::polar(0.5, 2 * M_PI * toneHz * double(n) / rate);
    const uhd::time_spec_t at = usrp.get_time_now() + uhd::time_spec_t(burstLead);
    uhd::stream_cmd_t command(uhd::stream_cmd_t::STREAM_MODE_NUM_SAMPS_AND_DONE);
    command.num_samps = length;
    command.stream_now = false;
    command.time_spec = at;
    rx.issue_stream_cmd(command);
    uhd::tx_metadata_t burst;
    burst.has_time_spec = true;
    burst.time_spec = at;
    burst.start_of_burst = true;
    burst.end_of_burst = true;
    EXPECT_EQ(tx.send(tone.data(), length, burst, 1.0), length);
    vozodud_test::Samples received(length);
    size_t filled = 0;
    for (int calls = 0; calls < 100 && filled < length; ++calls) {
        uhd::rx_metadata_t metadata;
        filled += rx.recv(&received[filled], length - filled, metadata, 1.0);
    }
    EXPECT_EQ(filled, length);
    received.resize(filled);
    const auto heard = [](const std::complex<float>& x) { return std::abs(x) > 0.25f; };
    const auto first = std::find_if(received.begin(), received.end(), heard);
    const auto last = std::find_if(received.rbegin(), received.rend(), heard).base();
    return first < last ? vozodud_test::Samples(first, last) : vozodud_test::Samples();
}

// A loopback through the mixers carries the transmit NCO's shift: a tone
// sent at baseband returns moved by the DSP frequency UHD's tune result
// reports.
TEST_P(TuningTest, TransmittedToneIsMovedAsTheTuneResultSays)
{
    virtual_board::Scenario scenario;
    scenario.loopback = true;
    scenario.loopbackThroughMixers = true;
    board().setScenario(scenario);
    onEveryChannelOfBothMasks([&](size_t channel, const uhd::stream_args_t& args) {
        if (loopbackRate > 0) {
            usrp->set_rx_rate(onTheBoard(loopbackRate), channel);
            usrp->set_tx_rate(onTheBoard(loopbackRate), channel);
        }
        const auto rx = usrp->get_rx_stream(args);
        const auto tx = usrp->get_tx_stream(args);
        const double rate = usrp->get_tx_rate(channel);
        ASSERT_DOUBLE_EQ(usrp->get_rx_rate(channel), rate);
        for (const auto& c : transmitTuneCases) {
            SCOPED_TRACE(c.name);
            // The receive NCO out of the loop: the synthesizer alone.
            ASSERT_EQ(usrp->set_rx_freq(manualTune(std::clamp(c.centre, 3e7, 3.8e9), 0.0), channel)
                          .actual_dsp_freq,
                0.0);
            const auto result = usrp->set_tx_freq(c.request, channel);
            const double reportedCentre = result.actual_rf_freq + result.actual_dsp_freq;
            EXPECT_NEAR(reportedCentre, c.centre, 25.0);
            EXPECT_DOUBLE_EQ(usrp->get_tx_freq(channel), reportedCentre);
            // On the side of the band the shift leaves room on.
            const double toneHz = result.actual_dsp_freq > 0 ? -100e3 : 100e3;
            const auto samples = loopedBack(*usrp, *tx, *rx, toneHz, rate);
            ASSERT_GE(samples.size(), 2000u);
            EXPECT_NEAR(levelAt(samples, toneHz + result.actual_dsp_freq, rate),
                20 * std::log10(0.5), 0.3);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Boards, TuningTest,
    testing::Values(vozodud_test::BoardKind::oneChip, vozodud_test::BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
