// Antennas and subdevices: the specification picks each channel's receive
// input and transmit band; an antenna name only re-applies that choice.

#include "channel_fixture.hpp"

#include <uhd/exception.hpp>
#include <uhd/usrp/subdev_spec.hpp>

using namespace channel_test;
using vozodud_test::captureStdout;
using vozodud_test::errorText;

namespace {

// Values of SEL_PATH_RFE: the tests expect subdevice B to select lnah and A to select lnal.
constexpr uint16_t lnah = 1;
constexpr uint16_t lnal = 2;

// Reads the selection from the chip's own fields, not from the properties just written, so a test
// sees what a write really changed.
class AntennaTest : public ChannelFixture
{
protected:
    uint16_t receivePath(size_t channel) { return field(channel, LMS7param(SEL_PATH_RFE)); }
    int transmitBand(size_t channel)
    {
        const auto band1 = field(channel, LMS7param(SEL_BAND1_TRF));
        const auto band2 = field(channel, LMS7param(SEL_BAND2_TRF));
        // Exactly one band switched on gives its number. Both on or both off gives 0, which
        // matches no expected band and so fails the check.
        return band1 && !band2 ? 1 : band2 && !band1 ? 2 : 0;
    }
    void setSpec(uhd::direction_t direction, const std::string& spec)
    {
        write<uhd::usrp::subdev_spec_t>(std::string("/mboards/0/")
                                            + (direction == uhd::RX_DIRECTION ? "rx" : "tx")
                                            + "_subdev_spec",
            uhd::usrp::subdev_spec_t(spec));
    }
    void setAntenna(uhd::direction_t direction, size_t channel, const std::string& name)
    {
        write<std::string>(frontendPath(direction, channel) + "/antenna/value", name);
    }
    // One entry per channel, subdevice "A" on every one but those listed.
    std::string specWith(const std::string& firstSubdevices) const
    {
        std::string spec;
        for (size_t channel = 0; channel < channelCount(); ++channel) {
            // Letters go to channels by position: "BA" puts B on channel 0 and A on channel 1 and
            // on any later one. Letters past the last channel are ignored.
            const char subdevice = channel < firstSubdevices.size() ? firstSubdevices[channel] : 'A';
            spec += (spec.empty() ? "" : " ") + vozodud_impl::dboardSlot(channel) + ":" + subdevice;
        }
        return spec;
    }
};

// The refused names differ from accepted ones only by case, a trailing space, being empty or the
// direction, so a lookup that trimmed or folded case would fail here.
TEST_P(AntennaTest, NamesAreCheckedExactly)
{
    const struct
    {
        uhd::direction_t direction;
        const char* name;
        const char* error;
    } cases[] = {
        {uhd::RX_DIRECTION, "RX2", ""},
        {uhd::RX_DIRECTION, "TX/RX", ""},
        {uhd::TX_DIRECTION, "TX/RX", ""},
        {uhd::RX_DIRECTION, "rx2", "RuntimeError: Tamrix::setAntenna(RX, rx2) - unknown antenna name"},
        {uhd::RX_DIRECTION, "RX2 ", "RuntimeError: Tamrix::setAntenna(RX, RX2 ) - unknown antenna name"},
        {uhd::RX_DIRECTION, "", "RuntimeError: Tamrix::setAntenna(RX, ) - unknown antenna name"},
        {uhd::TX_DIRECTION, "RX2", "RuntimeError: Tamrix::setAntenna(TX, RX2) - unknown antenna name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << directionName(c.direction) << " " << c.name);
        // The error is caught with the output, so a refused name does not end the loop and its
        // full text can be compared.
        const auto call = captureStdout([&] { setAntenna(c.direction, lastChannel(), c.name); });
        EXPECT_EQ(errorText(call.error), c.error);
    }
    // Compared as vectors, so the order of the options counts as well as their names.
    EXPECT_EQ(read<std::vector<std::string>>(frontendPath(uhd::RX_DIRECTION, 0) + "/antenna/options"),
        (std::vector<std::string>{"TX/RX", "RX2"}));
    EXPECT_EQ(read<std::vector<std::string>>(frontendPath(uhd::TX_DIRECTION, 0) + "/antenna/options"),
        (std::vector<std::string>{"TX/RX"}));
}

TEST_P(AntennaTest, SpecificationChoosesInputAndBandPerChannel)
{
    // The starting state, before this test writes any specification: every channel on the low
    // input and band 1.
    for (size_t channel = 0; channel < channelCount(); ++channel) {
        EXPECT_EQ(receivePath(channel), lnal) << channel;
        EXPECT_EQ(transmitBand(channel), 1) << channel;
    }

    setSpec(uhd::RX_DIRECTION, specWith("BA"));
    EXPECT_EQ(receivePath(0), lnah);
    EXPECT_EQ(receivePath(1), lnal);
    // Either accepted antenna name re-applies the channel's input.
    setAntenna(uhd::RX_DIRECTION, 0, "TX/RX");
    // Channel 0 stays on lnah under "TX/RX" and channel 1 on lnal under "RX2": the name itself
    // selects no input.
    EXPECT_EQ(receivePath(0), lnah);
    setAntenna(uhd::RX_DIRECTION, 1, "RX2");
    EXPECT_EQ(receivePath(1), lnal);

    // A shorter specification leaves the later channels' choices as they were.
    setSpec(uhd::TX_DIRECTION, "A:B");
    EXPECT_EQ(transmitBand(0), 2);
    EXPECT_EQ(transmitBand(1), 1);
    // Channel 0 is already on band 2 here, so a match on the first letter alone would take "AB"
    // for A and show as band 1.
    setSpec(uhd::TX_DIRECTION, "A:AB");
    EXPECT_EQ(transmitBand(0), 2) << "a subdevice other than exactly A is B";
    setSpec(uhd::TX_DIRECTION, "A:A");
    EXPECT_EQ(transmitBand(0), 1);
}

TEST_P(AntennaTest, EveryChannelHasItsOwnSelection)
{
    // B on every channel differs from the starting choice, so an antenna write that fell back to A
    // on any of them would show in the loop below.
    setSpec(uhd::RX_DIRECTION, specWith(std::string(channelCount(), 'B')));
    setSpec(uhd::TX_DIRECTION, specWith(std::string(channelCount(), 'B')));
    for (size_t channel = 0; channel < channelCount(); ++channel) {
        SCOPED_TRACE(channel);
        setAntenna(uhd::RX_DIRECTION, channel, "RX2");
        setAntenna(uhd::TX_DIRECTION, channel, "TX/RX");
        EXPECT_EQ(receivePath(channel), lnah);
        EXPECT_EQ(transmitBand(channel), 2);
    }
}

TEST_P(AntennaTest, SpecificationWithMoreEntriesThanChannelsChangesNothing)
{
    // Sets up a state that the refused specification would visibly change: channel 0 on B, the
    // others on A, the reverse of the "AB" that follows for the first two channels.
    setSpec(uhd::RX_DIRECTION, specWith("B"));
    // specWith() already names every channel, so the added entry is one too many: three entries on
    // a two-channel board.
    const std::string tooLong = specWith("AB") + " A:A";
    const std::string text = "VozoDUD only " + std::to_string(channelCount()) + " channels";
    for (const auto direction : {uhd::RX_DIRECTION, uhd::TX_DIRECTION}) {
        SCOPED_TRACE(directionName(direction));
        const auto call = captureStdout([&] { setSpec(direction, tooLong); });
        // The same text is expected twice, printed with no line break after it and carried by the
        // exception.
        EXPECT_EQ(call.output, text);
        EXPECT_EQ(errorText(call.error), "ValueError: " + text);
    }
    // Had the entries been applied before the count was checked, channel 0 would now read lnal,
    // channel 1 lnah, and channel 1's transmit band would be 2.
    EXPECT_EQ(receivePath(0), lnah);
    EXPECT_EQ(receivePath(1), lnal);
    EXPECT_EQ(transmitBand(1), 1);
}

TEST_P(AntennaTest, PublishedSpecificationListsEveryChannel)
{
    // The written specification picks inputs but is not what reads back: both directions still
    // publish the board's fixed list of channels.
    setSpec(uhd::RX_DIRECTION, specWith("BA"));
    const std::string expected =
        channelCount() == 2 ? "A:A A:B" : "A:A A:B B:A B:B";
    for (const char* path : {"/mboards/0/rx_subdev_spec", "/mboards/0/tx_subdev_spec"})
        EXPECT_EQ(read<uhd::usrp::subdev_spec_t>(path).to_string(), expected) << path;
}

// Each test runs on both kinds of board, which is why the tests take their channel numbers and
// texts from channelCount().
INSTANTIATE_TEST_SUITE_P(Boards, AntennaTest,
    testing::Values(vozodud_test::BoardKind::oneChip, vozodud_test::BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
