// Stream creation on the virtual board: a streamer per request, channels
// taken over from older streamers, the RF calibrations it runs first, the
// CPU formats and their texts, and the library streams a streamer owns.

#include "stream_fixture.hpp"

#include <uhd/exception.hpp>

#include <gmock/gmock.h>

#include <algorithm>
#include <complex>

#include <utility>
#include <vector>

namespace {

using streaming_test::Samples;
using streaming_test::StreamFixture;
using vozodud_test::BoardKind;
using vozodud_test::errorText;

class StreamCreation : public StreamFixture
{
};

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

// Streamers of both directions on every board: each serves exactly the
// format and channels asked, and a newer one takes channels over.
class StreamerIdentity : public StreamFixture
{
protected:
    static constexpr size_t count = 4000;
    // From the commands to the time they are for: room for starting the
    // streams, in sanitizer builds too.
    static constexpr double lead = 0.5;
    static constexpr double fullScale = 2047 * 16; // of sc16 samples the 12-bit link carries

    // Loopback with nothing but what channel c transmits: a constant level
    // per channel, so what each receiver got names the channel it came from.
    void SetUp() override
    {
        StreamFixture::SetUp();
        for (size_t channel : {0, 1}) {
            usrp->set_rx_rate(onTheBoard(1e6), channel);
            usrp->set_tx_rate(onTheBoard(1e6), channel);
        }
        setScenario(/*loopback=*/true, /*paced=*/true, /*withCarrier=*/false);
    }

    static std::complex<float> level(size_t channel)
    {
        return channel == 0 ? std::complex<float>(0.5f, 0.0f) : std::complex<float>(0.0f, -0.25f);
    }

    // Sends each channel's level from `at` for `samples`, one burst.
    static void sendLevels(uhd::tx_streamer& tx, const std::vector<size_t>& channels,
        const uhd::time_spec_t& at, size_t samples)
    {
        std::vector<Samples> levels;
        std::vector<const void*> buffers;
        for (const size_t channel : channels)
            levels.emplace_back(samples, level(channel));
        for (const Samples& each : levels)
            buffers.push_back(each.data());
        EXPECT_EQ(tx.send(buffers, samples, burst(true, true, at), 1.0), samples);
    }

    // Fills `buffers` (one per channel of the streamer) with `samples` each.
    static size_t receiveAll(uhd::rx_streamer& rx, const std::vector<void*>& buffers,
        size_t samples, size_t itemBytes)
    {
        size_t filled = 0;
        for (int calls = 0; calls < 100 && filled < samples; ++calls) {
            std::vector<void*> at;
            for (void* buffer : buffers)
                at.push_back(static_cast<char*>(buffer) + filled * itemBytes);
            uhd::rx_metadata_t metadata;
            filled += rx.recv(at, samples - filled, metadata, 1.0);
            if (metadata.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE) {
                ADD_FAILURE() << "recv: " << metadata.strerror();
                break;
            }
        }
        return filled;
    }
};

TEST_P(StreamerIdentity, Fc32AndSc16ReceiversLiveAtOnceEachGetTheirOwnChannel)
{
    auto tx = txStream("fc32", {0, 1});
    auto fc32 = rxStream("fc32", {0});
    auto sc16 = rxStream("sc16", {1});
    ASSERT_NE(fc32, sc16);
    EXPECT_EQ(fc32->get_num_channels(), 1u);
    EXPECT_EQ(sc16->get_num_channels(), 1u);

    const uhd::time_spec_t at = usrp->get_time_now() + uhd::time_spec_t(lead);
    for (auto* rx : {fc32.get(), sc16.get()})
        rx->issue_stream_cmd(
            timedCommand(uhd::stream_cmd_t::STREAM_MODE_NUM_SAMPS_AND_DONE, count, at));
    sendLevels(*tx, {0, 1}, at, count);

    // The sc16 buffer has a guard behind it that no recv may touch.
    constexpr size_t guard = 4096;
    const std::complex<int16_t> untouched(0x5a5a, 0x5a5a);
    std::vector<std::complex<int16_t>> shorts(count + guard, untouched);
    Samples floats(count);
    EXPECT_EQ(receiveAll(*fc32, {floats.data()}, count, sizeof(floats[0])), count);
    EXPECT_EQ(receiveAll(*sc16, {shorts.data()}, count, sizeof(shorts[0])), count);

    EXPECT_TRUE(std::all_of(shorts.begin() + count, shorts.end(),
        [&](const std::complex<int16_t>& item) { return item == untouched; }))
        << "an sc16 recv wrote past its buffer";
    for (size_t i = 0; i < count; ++i) {
        ASSERT_NEAR(floats[i].real(), level(0).real(), 0.01) << "fc32 sample " << i;
        ASSERT_NEAR(floats[i].imag(), level(0).imag(), 0.01) << "fc32 sample " << i;
        ASSERT_NEAR(shorts[i].real() / fullScale, level(1).real(), 0.01) << "sc16 sample " << i;
        ASSERT_NEAR(shorts[i].imag() / fullScale, level(1).imag(), 0.01) << "sc16 sample " << i;
    }
}

TEST_P(StreamerIdentity, Sc16TransmitterBesideAnFc32OnePlaysItsOwnSamplesOnItsOwnChannel)
{
    // The fc32 streamer of channel 1 lives idle: had the sc16 request been
    // handed that one, the 16-bit items would be read as floats on channel 1.
    auto rx = rxStream("fc32", {0, 1});
    auto fc32 = txStream("fc32", {1});
    auto sc16 = txStream("sc16", {0});
    ASSERT_NE(fc32, sc16);
    EXPECT_EQ(sc16->get_num_channels(), 1u);

    const uhd::time_spec_t at = usrp->get_time_now() + uhd::time_spec_t(lead);
    rx->issue_stream_cmd(
        timedCommand(uhd::stream_cmd_t::STREAM_MODE_NUM_SAMPS_AND_DONE, count, at));
    const std::vector<std::complex<int16_t>> shorts(count,
        std::complex<int16_t>(int16_t(level(1).real() * fullScale), int16_t(level(1).imag() * fullScale)));
    EXPECT_EQ(sc16->send(shorts.data(), count, burst(true, true, at), 1.0), count);

    std::vector<Samples> received(2, Samples(count));
    ASSERT_EQ(receiveAll(*rx, {received[0].data(), received[1].data()}, count,
                  sizeof(Samples::value_type)),
        count);
    for (size_t i = 0; i < count; ++i) {
        ASSERT_NEAR(received[0][i].real(), level(1).real(), 0.01) << "sample " << i;
        ASSERT_NEAR(received[0][i].imag(), level(1).imag(), 0.01) << "sample " << i;
        ASSERT_EQ(received[1][i], std::complex<float>(0.0f, 0.0f)) << "channel 1 sample " << i;
    }
}

struct TakeOverCase
{
    std::vector<size_t> older;
    std::vector<size_t> newer;
};

TEST_P(StreamerIdentity, NewerReceiverTakesChannelsOverAndTheOlderOneReportsBrokenChain)
{
    const TakeOverCase cases[] = {
        {{0}, {0}},
        {{0}, {0, 1}},
        {{0, 1}, {1}},
        {{1}, {1, 0}},
    };
    for (const TakeOverCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.older) + " then " + testing::PrintToString(c.newer));
        auto older = rxStream("fc32", c.older);
        older->issue_stream_cmd(command(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS));
        std::vector<Samples> buffers(2, Samples(count));
        std::vector<void*> olderBuffers{buffers[0].data(), buffers[1].data()};
        olderBuffers.resize(c.older.size());
        ASSERT_EQ(receiveAll(*older, olderBuffers, count, sizeof(Samples::value_type)), count);

        auto newer = rxStream("sc16", c.newer);
        ASSERT_NE(newer, older);
        EXPECT_EQ(newer->get_num_channels(), c.newer.size());
        uhd::rx_metadata_t metadata;
        EXPECT_EQ(older->recv(olderBuffers, count, metadata, 0.1), 0u);
        EXPECT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_BROKEN_CHAIN);

        newer->issue_stream_cmd(command(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS));
        std::vector<std::vector<std::complex<int16_t>>> shorts(2, std::vector<std::complex<int16_t>>(count));
        std::vector<void*> newerBuffers{shorts[0].data(), shorts[1].data()};
        newerBuffers.resize(c.newer.size());
        EXPECT_EQ(receiveAll(*newer, newerBuffers, count, sizeof(shorts[0][0])), count);
        EXPECT_EQ(older->recv(olderBuffers, count, metadata, 0.1), 0u);
        EXPECT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_BROKEN_CHAIN);
        newer->issue_stream_cmd(command(uhd::stream_cmd_t::STREAM_MODE_STOP_CONTINUOUS));
    }
}

TEST_P(StreamerIdentity, NewerTransmitterTakesChannelsOverAndTheOlderOneTakesNothing)
{
    const TakeOverCase cases[] = {
        {{0}, {0}},
        {{0, 1}, {1}},
    };
    for (const TakeOverCase& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.older) + " then " + testing::PrintToString(c.newer));
        auto older = txStream("fc32", c.older);
        auto newer = txStream("fc32", c.newer);
        const uhd::time_spec_t at = usrp->get_time_now() + uhd::time_spec_t(0.1);
        std::vector<Samples> levels(2, Samples(count, level(0)));
        std::vector<const void*> buffers{levels[0].data(), levels[1].data()};
        uhd::tx_metadata_t metadata;
        metadata.end_of_burst = true;
        buffers.resize(c.older.size());
        EXPECT_EQ(older->send(buffers, count, metadata, 0.1), 0u);
        uhd::async_metadata_t event;
        EXPECT_FALSE(older->recv_async_msg(event, 0.05));
        buffers.resize(c.newer.size());
        sendLevels(*newer, c.newer, at, count);
        for (size_t channel = 0; channel < c.newer.size(); ++channel) {
            ASSERT_TRUE(newer->recv_async_msg(event, 1.0));
            EXPECT_EQ(event.event_code, uhd::async_metadata_t::EVENT_CODE_BURST_ACK);
        }
    }
}

struct RefusedRequest
{
    bool receive;
    const char* format;
    int pastTheBoard;  // -1: channels {0}; else {0, the board's channel count + this}
    const char* error; // "": the text naming that channel
};

TEST_P(StreamerIdentity, RefusedRequestLeavesTheLiveStreamersWorking)
{
    // Refused before any channel changes hands: the streamers serving the
    // channels asked for go on as if nothing had been asked.
    const RefusedRequest cases[] = {
        {true, "sc8", -1, "RuntimeError: Tamrix::LimeRxStream(format=sc8) unsupported format"},
        {false, "sc12", -1, "RuntimeError: Tamrix::LimeTxStream(format=sc12) unsupported format"},
        {true, "fc32", 0, ""},
        {false, "fc32", 0, ""},
        {true, "sc16", 4, ""}, // past what the library's channel numbers reach on one chip
    };
    auto rx = rxStream("fc32", {0});
    auto tx = txStream("fc32", {0});
    for (const RefusedRequest& c : cases) {
        std::vector<size_t> channels{0};
        std::string expected = c.error;
        if (c.pastTheBoard >= 0) {
            channels.push_back(channelCount() + size_t(c.pastTheBoard));
            expected = std::string("RuntimeError: Tamrix::") + (c.receive ? "LimeRx" : "LimeTx")
                       + "Stream() failed: channel " + std::to_string(channels.back())
                       + ": the board has channels 0 to " + std::to_string(channelCount() - 1);
        }
        SCOPED_TRACE(std::string(c.receive ? "rx " : "tx ") + c.format + " on "
                     + testing::PrintToString(channels));
        std::exception_ptr error;
        try {
            if (c.receive)
                rxStream(c.format, channels);
            else
                txStream(c.format, channels);
        } catch (...) {
            error = std::current_exception();
        }
        EXPECT_EQ(errorText(error), expected);

        rx->issue_stream_cmd(command(uhd::stream_cmd_t::STREAM_MODE_NUM_SAMPS_AND_DONE, count));
        Samples samples(count);
        EXPECT_EQ(receiveAll(*rx, {samples.data()}, count, sizeof(samples[0])), count);
        sendLevels(*tx, {0}, usrp->get_time_now() + uhd::time_spec_t(lead), count);
        uhd::async_metadata_t event;
        ASSERT_TRUE(tx->recv_async_msg(event, 2 * lead));
        EXPECT_EQ(event.event_code, uhd::async_metadata_t::EVENT_CODE_BURST_ACK);
    }
}

TEST_P(StreamerIdentity, ChannelListedTwiceIsRefusedAndChangesNothing)
{
    auto live = rxStream("fc32", {0});
    for (const bool receive : {true, false}) {
        SCOPED_TRACE(receive ? "rx" : "tx");
        std::exception_ptr error;
        try {
            if (receive)
                rxStream("fc32", {1, 0, 0});
            else
                txStream("fc32", {1, 1});
        } catch (...) {
            error = std::current_exception();
        }
        EXPECT_EQ(errorText(error),
            receive ? "ValueError: Tamrix::get_rx_stream(channel=0) channel listed twice: one "
                      "streamer serves a channel once"
                    : "ValueError: Tamrix::get_tx_stream(channel=1) channel listed twice: one "
                      "streamer serves a channel once");
    }
    live->issue_stream_cmd(command(uhd::stream_cmd_t::STREAM_MODE_NUM_SAMPS_AND_DONE, count));
    Samples samples(count);
    EXPECT_EQ(receiveAll(*live, {samples.data()}, count, sizeof(samples[0])), count);
}

INSTANTIATE_TEST_SUITE_P(, StreamerIdentity, testing::Values(BoardKind::oneChip, BoardKind::twoChip),
    vozodud_test::boardKindName);

INSTANTIATE_TEST_SUITE_P(, StreamCreation, testing::Values(BoardKind::oneChip),
    vozodud_test::boardKindName);

} // namespace
