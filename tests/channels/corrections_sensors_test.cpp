// Corrections held by the chip (receive DC removal, IQ balance) and the
// sensors of the front ends and the motherboard.

#include "channel_fixture.hpp"

#include <uhd/types/sensors.hpp>

#include <cmath>
#include <complex>

using namespace channel_test;

namespace {

// Writes corrections through the property tree or the device object, then checks them against the
// register fields the chip holds, so a value merely remembered by the driver would not pass. The
// sensor checks read through the tree alone, apart from the reference lock, which is also compared
// with the first chip's own answer.
class CorrectionsTest : public ChannelFixture
{
protected:
    std::string dcPath(size_t channel)
    {
        return frontendPath(uhd::RX_DIRECTION, channel) + "/dc_offset/enable";
    }
    uhd::sensor_value_t sensor(uhd::direction_t direction, size_t channel, const std::string& name)
    {
        return read<uhd::sensor_value_t>(frontendPath(direction, channel) + "/sensors/" + name);
    }
};

TEST_P(CorrectionsTest, ReceiveDcRemovalIsReadFromTheChip)
{
    // All channels are written before any is read back: a write that landed on another channel's
    // chip side would then show, since neighbours get opposite values.
    for (size_t channel = 0; channel < channelCount(); ++channel)
        write<bool>(dcPath(channel), channel % 2 == 1);
    for (size_t channel = 0; channel < channelCount(); ++channel) {
        SCOPED_TRACE(channel);
        EXPECT_EQ(read<bool>(dcPath(channel)), channel % 2 == 1);
        // The field is a bypass, so it is the inverse of the setting: channel 0 is off and holds
        // 1, channel 1 is on and holds 0.
        EXPECT_EQ(field(channel, LMS7param(DC_BYP_RXTSP)), channel % 2 == 1 ? 0 : 1);
    }
    // Transmit has no DC removal to report.
    EXPECT_FALSE(impl->getDCOffsetMode(uhd::TX_DIRECTION, 1));
}

// The magnitude of the correction decides the two gains and its angle the phase.
struct IqCase
{
    uhd::direction_t direction;
    std::complex<double> correction;
    uint16_t gainI, gainQ, phase; // as the chip holds them
};

TEST_P(CorrectionsTest, IqBalanceTakesTheMagnitudeOffTheStrongerBranch)
{
    // Full scale is 2047 and only one branch is lowered: magnitude 2 halves Q, 2047 / 2 = 1023.5,
    // held as 1024, while 0.5 halves I. The phase is scaled so that pi/2 gives 2047; -2047 in 12
    // bits is 4096 - 2047 = 2049, or 0x801. Order matters: the last case must clear the phase the
    // one before it left.
    const IqCase cases[] = {
        {uhd::RX_DIRECTION, {2.0, 0.0}, 2047, 1024, 0},
        {uhd::TX_DIRECTION, {0.5, 0.0}, 1024, 2047, 0},
        {uhd::RX_DIRECTION, {0.0, 1.0}, 2047, 2047, 2047}, // phase pi/2
        {uhd::TX_DIRECTION, {0.0, -1.0}, 2047, 2047, 0x801}, // -pi/2, in 12-bit two's complement
        {uhd::TX_DIRECTION, {1.0, 0.0}, 2047, 2047, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << directionName(c.direction) << " " << c.correction);
        impl->setIQBalance(c.direction, lastChannel(), c.correction);
        const bool transmit = c.direction == uhd::TX_DIRECTION;
        EXPECT_EQ(field(lastChannel(), transmit ? LMS7param(GCORRI_TXTSP) : LMS7param(GCORRI_RXTSP)),
            c.gainI);
        EXPECT_EQ(field(lastChannel(), transmit ? LMS7param(GCORRQ_TXTSP) : LMS7param(GCORRQ_RXTSP)),
            c.gainQ);
        EXPECT_EQ(field(lastChannel(), transmit ? LMS7param(IQCORR_TXTSP) : LMS7param(IQCORR_RXTSP)),
            c.phase);
    }
}

TEST_P(CorrectionsTest, SensorsOfFrontEndsAndMotherboard)
{
    // Serves as the yardstick for the other temperature readings below, which may differ a little
    // as they are taken later.
    const auto temperature = sensor(uhd::RX_DIRECTION, 0, "temp");
    EXPECT_EQ(temperature.name, "temp");
    EXPECT_EQ(temperature.unit, "C");
    EXPECT_GT(temperature.to_real(), -40.0);
    EXPECT_LT(temperature.to_real(), 125.0);

    for (size_t channel = 0; channel < channelCount(); ++channel) {
        SCOPED_TRACE(channel);
        for (const auto direction : {uhd::RX_DIRECTION, uhd::TX_DIRECTION}) {
            const auto lo = sensor(direction, channel, "lo_locked");
            EXPECT_EQ(lo.name, "LO");
            EXPECT_TRUE(lo.to_bool());
            EXPECT_EQ(lo.unit, "locked");
            // Every front end reports the first chip.
            EXPECT_NEAR(sensor(direction, channel, "temp").to_real(), temperature.to_real(), 2.0);
        }
        // A constant 0 is expected here, not a measured level.
        const auto rssi = sensor(uhd::RX_DIRECTION, channel, "rssi");
        EXPECT_EQ(rssi.name, "RSSI");
        EXPECT_EQ(rssi.to_int(), 0);
        EXPECT_EQ(rssi.unit, "dB");
        EXPECT_FALSE(tree->exists(frontendPath(uhd::TX_DIRECTION, channel) + "/sensors/rssi"));
    }

    const auto reference = read<uhd::sensor_value_t>("/mboards/0/sensors/ref_locked");
    EXPECT_EQ(reference.name, "Ref");
    // The sensor follows the lock of the first chip's clock generator.
    EXPECT_EQ(reference.to_bool(), impl->getRFIC(0)->GetCGENLocked());
    EXPECT_TRUE(reference.to_bool());
}

// Both board kinds run every test, so channel loops take their bound from channelCount().
INSTANTIATE_TEST_SUITE_P(Boards, CorrectionsTest,
    testing::Values(vozodud_test::BoardKind::oneChip, vozodud_test::BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
