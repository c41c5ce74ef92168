// Tuning: the synthesizer behind a front end's frequency, the TSP's NCO
// behind a DSP chain's, with its sign in the spectrum-control field.

#include "channel_fixture.hpp"

#include <uhd/exception.hpp>

#include <cmath>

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
    // The spectrum-control field as written: receive reads it inverted on
    // chips of a non-zero mask revision.
    uint16_t spectrumControlMaskZero;
    uint16_t spectrumControlMaskNonZero;
};

const MixerCase mixerCases[] = {
    {uhd::TX_DIRECTION, 0.0, 0.0, 1, 0, 0},
    {uhd::RX_DIRECTION, 0.0, 0.0, 1, 0, 1},
    {uhd::TX_DIRECTION, -1e6, -1e6, 0, 1, 1},
    {uhd::TX_DIRECTION, 1e6, 1e6, 0, 0, 0},
    {uhd::RX_DIRECTION, 1e6, 1e6, 0, 0, 1},
    {uhd::RX_DIRECTION, -1e6, -1e6, 0, 1, 0},
    {uhd::TX_DIRECTION, 10e6, 10e6, 0, 0, 0},
    {uhd::TX_DIRECTION, 15e6, 10e6, 0, 0, 0},
    {uhd::RX_DIRECTION, -15e6, -10e6, 0, 1, 0},
    {uhd::RX_DIRECTION, 1e300, 10e6, 0, 0, 1},
};

TEST_P(TuningTest, MixerCarriesTheSignAndBypassesAtZero)
{
    // The chip as built (mask 1), then a chip of mask revision 0, whose
    // receive spectrum control reads the other way.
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

INSTANTIATE_TEST_SUITE_P(Boards, TuningTest,
    testing::Values(vozodud_test::BoardKind::oneChip, vozodud_test::BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
