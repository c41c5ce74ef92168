// Stream creation on the virtual board: the registries by channel, the RF
// calibrations it runs first, the CPU formats and their texts, and the
// library streams a streamer owns.

#include "stream_fixture.hpp"

#include <uhd/exception.hpp>

#include <gmock/gmock.h>

#include <utility>
#include <vector>

namespace {

using streaming_test::StreamFixture;
using vozodud_test::BoardKind;
using vozodud_test::errorText;

class StreamCreation : public StreamFixture
{
};

TEST_P(StreamCreation, ChannelZeroStreamerIsHandedOutAgainWhatever)
{
    auto rx = rxStream("fc32", {0});
    EXPECT_EQ(rxStream("sc16", {1, 0}), rx); // the arguments are not looked at
    auto tx = txStream("fc32", {});
    EXPECT_EQ(txStream("fc64", {0, 1}), tx);
    EXPECT_EQ(tx->get_num_channels(), 1u);
}

TEST_P(StreamCreation, StreamerWithoutChannelZeroLeavesTheEntryFree)
{
    auto onlyOne = rxStream("fc32", {1});
    auto forZero = rxStream("fc32", {0});
    EXPECT_NE(forZero, onlyOne);
    EXPECT_EQ(rxStream("fc32", {0}), forZero);
}

TEST_P(StreamCreation, ReleasedStreamerIsReplaced)
{
    auto first = rxStream("fc32", {0});
    first.reset();
    auto next = rxStream("sc16", {0, 1});
    EXPECT_EQ(next->get_num_channels(), 2u);
}

TEST_P(StreamCreation, ChannelCountAndPacketSize)
{
    // One packet carries 1360 samples of one chip channel, half that for two.
    auto one = rxStream("fc32", {});
    EXPECT_EQ(one->get_num_channels(), 1u);
    EXPECT_EQ(one->get_max_num_samps(), 1360u);
    one.reset();
    auto both = rxStream("fc32", {0, 1});
    EXPECT_EQ(both->get_num_channels(), 2u);
    EXPECT_EQ(both->get_max_num_samps(), 680u);
}

struct FormatCase
{
    bool receive;
    const char* format;
    const char* error; // "" when accepted; else what the exception says
};

TEST_P(StreamCreation, CpuFormatsAndTheirTexts)
{
    const FormatCase cases[] = {
        {true, "fc32", ""},
        {true, "sc16", ""},
        {true, "fc64", ""},
        {false, "fc32", ""},
        {false, "sc16", ""},
        {false, "fc64", ""},
        // UHD knows the item size of sc8, the module does not stream it.
        {true, "sc8", "RuntimeError: Tamrix::LimeRxStream(format=sc8) unsupported format"},
        {false, "FC32", "RuntimeError: Tamrix::LimeTxStream(format=FC32) unsupported format"},
        {false, "sc12", "RuntimeError: Tamrix::LimeTxStream(format=sc12) unsupported format"},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(std::string(c.receive ? "rx " : "tx ") + c.format);
        std::exception_ptr error;
        try {
            if (c.receive)
                rxStream(c.format, {0});
            else
                txStream(c.format, {0});
        } catch (...) {
            error = std::current_exception();
        }
        EXPECT_EQ(errorText(error), c.error);
    }
}

TEST_P(StreamCreation, UnknownReceiveFormatFailsInUhdsItemSizeLookup)
{
    // UHD's own look-up runs first and refuses a name it has never heard of.
    EXPECT_THROW(rxStream("nonsense", {0}), uhd::exception);
    try {
        rxStream("nonsense", {0});
    } catch (const std::exception& e) {
        EXPECT_THAT(e.what(), testing::Not(testing::HasSubstr("Tamrix::")));
    }
}

TEST_P(StreamCreation, ChannelTheLibraryRefusesFailsCreationAndRegistersNothing)
{
    // The library serves channel numbers up to 5; 6 is refused after the
    // streams of channel 0 were set up, and those are closed again.
    for (const bool receive : {true, false}) {
        SCOPED_TRACE(receive ? "rx" : "tx");
        std::exception_ptr error;
        try {
            if (receive)
                rxStream("fc32", {0, 6});
            else
                txStream("fc32", {0, 6});
        } catch (...) {
            error = std::current_exception();
        }
        EXPECT_EQ(errorText(error),
            receive ? "RuntimeError: Tamrix::LimeRxStream() failed: "
                    : "RuntimeError: Tamrix::LimeTxStream() failed: ");
    }
    // Nothing was left registered or set up: channel 0 streams afresh.
    auto rx = rxStream("fc32", {0});
    EXPECT_EQ(rx->get_max_num_samps(), 1360u);
}

// Records which calibration procedure the chip's MCU is started on, and for
// which chip side (the MAC field at the time).
struct CalibrationRecorder
{
    struct Run
    {
        size_t chip;
        int procedure; // 1 transmit, 2 receive
        int side;      // MAC: 1 = A, 2 = B
        bool operator==(const Run& other) const
        {
            return chip == other.chip && procedure == other.procedure && side == other.side;
        }
    };

    void observe(size_t chip, bool write, uint16_t address, uint16_t value)
    {
        if (!write)
            return;
        if (address == 0x0020)
            mac = value & 3;
        else if (address == 0x0000)
            mailbox = value & 0xFF;
        else if (address == 0x0002 && (value & 0x8) && (mailbox == 1 || mailbox == 2))
            runs.push_back({chip, mailbox, mac});
    }

    int mac = 0;
    int mailbox = 0;
    std::vector<Run> runs;
};

TEST_P(StreamCreation, PendingCalibrationsRunInSetOrderBeforeTheStreamer)
{
    auto recorder = std::make_shared<CalibrationRecorder>();
    impl->setAntenna(uhd::TX_DIRECTION, 0, "TX/RX");
    impl->setFrequency(uhd::RX_DIRECTION, 1, "RF", 500e6);
    board().setSpiObserver([recorder](size_t chip, bool write, uint16_t address, uint16_t value) {
        recorder->observe(chip, write, address, value);
    });

    // A transmit creation drains receive pairs too, receive first.
    auto tx = txStream("fc32", {0});
    const std::vector<CalibrationRecorder::Run> expected{{0, 2, 2}, {0, 1, 1}};
    EXPECT_EQ(recorder->runs, expected);

    recorder->runs.clear();
    auto rx = rxStream("fc32", {0});
    EXPECT_TRUE(recorder->runs.empty());
    board().setSpiObserver(nullptr);
}

TEST_P(StreamCreation, StreamerOutlivingItsDeviceStillAnswers)
{
    // The streamer shares the board's connection: the device may go first.
    auto rx = rxStream("fc32", {0});
    closeDevice();
    rx->issue_stream_cmd(command(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS));
    std::vector<std::complex<float>> samples(100);
    uhd::rx_metadata_t metadata;
    EXPECT_EQ(rx->recv(&samples.front(), samples.size(), metadata, 1.0), samples.size());
    EXPECT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_NONE);
    rx.reset();
}

INSTANTIATE_TEST_SUITE_P(, StreamCreation, testing::Values(BoardKind::oneChip),
    vozodud_test::boardKindName);

} // namespace
