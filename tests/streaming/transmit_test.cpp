// The transmit streamer on the virtual board: what reaches the library,
// bursts and their acknowledgements, timed transmission in loopback, the
// transmit events and their order, and the device's own async call.

#include "stream_fixture.hpp"

#include "streaming/link_samples.hpp"

#include <uhd/types/tune_request.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>

namespace {

using streaming_test::Samples;
using streaming_test::StreamFixture;
using vozodud_test::BoardKind;
using mode = uhd::stream_cmd_t::stream_mode_t;

constexpr double rate = 2e6;

// The parameter is the board kind; the base fixture supplies the board, the device and the
// streamers.
class Transmit : public StreamFixture
{
protected:
    void SetUp() override
    {
        // The base runs first because the rate calls below already need its `usrp`. Only channel 0
        // is set here; a test that wants a rate on channel 1 sets it itself.
        StreamFixture::SetUp();
        usrp->set_rx_rate(rate, 0);
        usrp->set_tx_rate(rate, 0);
    }

    long long ticks(const uhd::time_spec_t& time) const { return time.to_ticks(rate); }

    // The next event within the timeout; event code 0 when none came.
    static uhd::async_metadata_t nextEvent(uhd::tx_streamer& tx, double timeout = 1.0)
    {
        // The code is zeroed again after a failed call, so whatever that call may have left in the
        // event cannot pass for a real one. UHD's own event codes are all nonzero.
        uhd::async_metadata_t event;
        event.event_code = uhd::async_metadata_t::event_code_t(0);
        if (!tx.recv_async_msg(event, timeout))
            event.event_code = uhd::async_metadata_t::event_code_t(0);
        return event;
    }
};

TEST_P(Transmit, EmptySendStartsNothingEvenWithEndOfBurst)
{
    auto tx = txStream();
    Samples none;
    EXPECT_EQ(tx->send(&none, 0, burst(true)), 0u);
    // Bit 0 is read straight from the board, so the check does not rest on what the streamer
    // reports about itself.
    EXPECT_EQ(board().fpgaRegister(0, 0x000A) & 1, 0) << "a stream was started";
    EXPECT_EQ(nextEvent(*tx, 0.05).event_code, 0);
}

TEST_P(Transmit, EmptyEndOfBurstClosesARunningBurstAndIsAcknowledged)
{
    // As UHD's tx_timed_samples and tx_bursts end their bursts.
    auto tx = txStream();
    // The burst is left open here, and 1000 samples last only 0.5 ms. The empty send has to follow
    // directly: only the first event is read below, and an underflow in its place would fail the
    // test.
    Samples samples(1000, {0.3f, 0.0f});
    EXPECT_EQ(tx->send(&samples.front(), samples.size(), burst(false), 1.0), samples.size());
    tx->send("", 0, burst(true));
    const auto event = nextEvent(*tx);
    EXPECT_EQ(event.event_code, uhd::async_metadata_t::EVENT_CODE_BURST_ACK);
    EXPECT_EQ(event.channel, 0u);
}

// Samples travel as plain bytes, so one loop can send items of different types through the untyped
// pointer of `send`.
struct LandingCase
{
    const char* format;
    std::vector<char> (*make)(size_t count);
};

// A burst of 0.5 + 0.25j in a format's items, as bytes.
template <class Item, int fullScale>
std::vector<char> rawBurst(size_t count)
{
    // `fullScale` is the item value that stands for 1.0. For "sc16" it is 2047 * 16 = 32752, which
    // gives items of 16376 and 8188.
    const std::vector<std::complex<Item>> items(
        count, std::complex<Item>(Item(0.5 * fullScale), Item(0.25 * fullScale)));
    const char* bytes = reinterpret_cast<const char*>(items.data());
    return std::vector<char>(bytes, bytes + items.size() * sizeof(items[0]));
}

TEST_P(Transmit, TimedBurstLandsAtItsTimestampInLoopback)
{
    setScenario(/*loopback=*/true, /*paced=*/true, /*withCarrier=*/false);
    const LandingCase cases[] = {
        {"fc32", rawBurst<float, 1>},
        {"fc64", rawBurst<double, 1>},
        {"sc16", rawBurst<int16_t, 2047 * 16>},
    };
    constexpr size_t burstLength = 2000;
    for (const LandingCase& c : cases) {
        SCOPED_TRACE(c.format);
        auto rx = rxStream("fc32");
        auto tx = txStream(c.format);
        // The receiver is already running when the burst's time is chosen, so the stream covers
        // the first burst sample. The lead also keeps the burst from being late, which would bring
        // a time error instead of an acknowledgement.
        rx->issue_stream_cmd(command(mode::STREAM_MODE_START_CONTINUOUS));
        const uhd::time_spec_t at = usrp->get_time_now() + uhd::time_spec_t(0.1);
        const std::vector<char> samples = c.make(burstLength);
        EXPECT_EQ(tx->send(samples.data(), burstLength, burst(true, true, at), 1.0), burstLength);

        // Receive until the burst is over, then look for its first sample.
        long long firstLoud = -1, lastLoud = -1;
        Samples buffer(1000);
        // The bound ends the loop even if the burst never shows: 2000 calls of up to 1000 samples
        // are at most 1 s of signal, against a lead of 0.1 s.
        for (int calls = 0; calls < 2000; ++calls) {
            uhd::rx_metadata_t metadata;
            const size_t got = rx->recv(&buffer.front(), buffer.size(), metadata, 1.0);
            ASSERT_NE(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_TIMEOUT);
            const long long start = ticks(metadata.time_spec);
            for (size_t i = 0; i < got; ++i) {
                // The burst's magnitude is about 0.56, so 0.25 separates it from silence. Every
                // sample above the threshold must also have the burst's value, so a ramp or a
                // stray signal fails too.
                if (std::abs(buffer[i]) > 0.25) {
                    if (firstLoud < 0)
                        firstLoud = start + (long long)i;
                    lastLoud = start + (long long)i;
                    EXPECT_NEAR(buffer[i].real(), 0.5, 0.01);
                    EXPECT_NEAR(buffer[i].imag(), 0.25, 0.01);
                }
            }
            // Stops only after a buffer that starts past the burst's end has been searched, so
            // samples played too long would still move `lastLoud`.
            if (start > ticks(at) + (long long)burstLength)
                break;
        }
        EXPECT_EQ(firstLoud, ticks(at));
        EXPECT_EQ(lastLoud, ticks(at) + (long long)burstLength - 1);
        EXPECT_EQ(nextEvent(*tx).event_code, uhd::async_metadata_t::EVENT_CODE_BURST_ACK);
    }
}

TEST_P(Transmit, FloatsPutOnTheLinkWhatTheLibraryWould)
{
    // Both float formats reach the link through the streamer's conversion,
    // which streaming_transmit_floats_test holds to the library's own float
    // writes: what plays must be what it makes, down to rounding toward
    // zero, values past full scale, values that wrap, values no integer
    // holds and NaN.
    setScenario(/*loopback=*/true, /*paced=*/true, /*withCarrier=*/false);
    const double nan = std::nan("");
    // The first four entries are checked by index below, so their order matters. 1e300 is beyond
    // the range of a float.
    std::vector<std::complex<double>> values = {{1.0, -1.0}, {1.5, -1.5}, {0.5 / 2047, -0.5 / 2047},
        {1.5 / 2047, -1.5 / 2047}, {0.0, -0.0}, {0.9999, -0.9999}, {1.25, -1.25}, {15.9, -15.9},
        {20.0, -40.3}, {1e6, -1e6}, {1e10, -1e10}, {1e300, -1e300}, {nan, 3.0e-45}};
    // Sweeps the real part from -1.5 to 1.5 and the imaginary part from about 1.215 to -1.215, so
    // both pass full scale in both directions.
    for (int i = -1500; i <= 1500; ++i)
        values.push_back({i / 1000.0 + 1e-7, -i / 1234.5});
    // The doubles are narrowed first and one expectation is made from the result, so "fc64" has to
    // play exactly what "fc32" does.
    const std::vector<std::complex<float>> floats(values.begin(), values.end());
    std::vector<std::complex<int16_t>> link(values.size());
    // A complex array may be read as interleaved real and imaginary parts; the size passed counts
    // complex samples, not single numbers.
    vozodud::fc32ToLink(reinterpret_cast<const float*>(floats.data()),
        reinterpret_cast<int16_t*>(link.data()), floats.size(), vozodud::link12FullScale);
    // "sc16" receives the link's 12 bits four bits up.
    std::vector<std::complex<int16_t>> expected;
    // Shifting as unsigned drops the top four bits and keeps negative values well defined. For 1.5
    // the product 3070.5 becomes 3070, and shifted it reads as -16416, which is (3070 - 4096) *
    // 16.
    for (const auto& sample : link)
        expected.push_back({int16_t(uint16_t(sample.real()) << 4), int16_t(uint16_t(sample.imag()) << 4)});
    // These pin the expected values before anything is played, so a wrong conversion is not
    // mistaken for a streamer error.
    ASSERT_EQ(expected[0], std::complex<int16_t>(2047 * 16, -2047 * 16)) << "full scale";
    ASSERT_EQ(expected[1], std::complex<int16_t>((3070 - 4096) * 16, (4096 - 3070) * 16)) << "past it";
    ASSERT_EQ(expected[2], std::complex<int16_t>(0, 0)) << "half a step";
    ASSERT_EQ(expected[3], std::complex<int16_t>(16, -16)) << "one and a half steps";

    for (const char* format : {"fc32", "fc64"}) {
        SCOPED_TRACE(format);
        // Receiving integers lets the comparison be exact, with no tolerance.
        auto rx = rxStream("sc16");
        auto tx = txStream(format);
        const uhd::time_spec_t at = usrp->get_time_now() + uhd::time_spec_t(0.1);
        // The name is compared as a string because comparing the two pointers would only compare
        // addresses.
        const void* samples = std::string(format) == "fc32" ? (const void*)floats.data()
                                                            : (const void*)values.data();
        EXPECT_EQ(tx->send(samples, values.size(), burst(true, true, at), 1.0), values.size());
        const auto received = receivedFrom<int16_t>(*rx, at, values.size());
        size_t differing = 0;
        for (size_t i = 0; i < values.size(); ++i)
            differing += received[i] != expected[i];
        EXPECT_EQ(differing, 0u) << "first: " << received[0] << ", " << received[1];
    }
}

TEST_P(Transmit, LateBurstIsATimeError)
{
    auto tx = txStream();
    Samples samples(500, {0.3f, 0.0f});
    const uhd::time_spec_t past = usrp->get_time_now() - uhd::time_spec_t(0.5);
    tx->send(&samples.front(), samples.size(), burst(true, true, past), 1.0);
    const auto event = nextEvent(*tx);
    EXPECT_EQ(event.event_code, uhd::async_metadata_t::EVENT_CODE_TIME_ERROR);
}

TEST_P(Transmit, BurstLeftOpenUnderflows)
{
    auto tx = txStream();
    Samples samples(500, {0.3f, 0.0f});
    tx->send(&samples.front(), samples.size(), burst(false), 1.0);
    EXPECT_EQ(nextEvent(*tx, 2.0).event_code, uhd::async_metadata_t::EVENT_CODE_UNDERFLOW);
}

TEST_P(Transmit, EventsOfAStreamerForChannelOneCarryItsListPosition)
{
    // The list holds only device channel 1, so its position is 0. The 99 set below shows that the
    // call really writes the channel.
    auto tx = txStream("fc32", {1});
    Samples samples(500, {0.3f, 0.0f});
    tx->send(&samples.front(), samples.size(), burst(true), 1.0);
    uhd::async_metadata_t event;
    event.channel = 99;
    ASSERT_TRUE(tx->recv_async_msg(event, 1.0));
    EXPECT_EQ(event.channel, 0u);
}

TEST_P(Transmit, EveryChannelOfATwoChannelStreamerAcknowledgesItsBurst)
{
    // One event per call, each with its channel's position: none is lost.
    auto tx = txStream("fc32", {0, 1});
    Samples a(500, {0.3f, 0.0f}), b(500, {0.0f, 0.3f});
    std::vector<const void*> buffs{a.data(), b.data()};
    tx->send(buffs, a.size(), burst(true), 1.0);
    std::vector<size_t> acknowledged;
    for (int events = 0; events < 2; ++events) {
        const auto event = nextEvent(*tx);
        EXPECT_EQ(event.event_code, uhd::async_metadata_t::EVENT_CODE_BURST_ACK);
        acknowledged.push_back(event.channel);
    }
    // The two acknowledgements may come in either order; the last check then makes sure no third
    // one follows.
    std::sort(acknowledged.begin(), acknowledged.end());
    EXPECT_EQ(acknowledged, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(nextEvent(*tx, 0.1).event_code, 0);
}

TEST_P(Transmit, DeviceAsyncCallReportsEveryTransmitStreamerWithItsDeviceChannel)
{
    // A B210 has one event queue for all its transmit streamers.
    const auto nothingAtOnce = [&](const char* situation) {
        SCOPED_TRACE(situation);
        uhd::async_metadata_t event;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(device->recv_async_msg(event, 5.0));
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 1.0);
    };
    nothingAtOnce("none made");
    // The returned pointer is not kept, so the streamer is gone by the end of this statement.
    txStream("fc32", {0});
    nothingAtOnce("destroyed");

    // Streamers for channel 1 alone and for channel 0, one burst each,
    // through the device UHD's multi_usrp hands out.
    usrp->set_tx_rate(rate, 1);
    // Both streamers have list position 0, so getting 0 and 1 below shows that the device call
    // reports device channels instead.
    auto forOne = txStream("fc32", {1});
    auto forZero = txStream("fc32", {0});
    Samples samples(500, {0.3f, 0.0f});
    forOne->send(&samples.front(), samples.size(), burst(true), 1.0);
    forZero->send(&samples.front(), samples.size(), burst(true), 1.0);
    std::vector<size_t> acknowledged;
    uhd::async_metadata_t event;
    // Reads until 0.5 s pass without an event, so a surplus acknowledgement would lengthen the
    // list and fail the comparison.
    while (usrp->get_device()->recv_async_msg(event, 0.5)) {
        EXPECT_EQ(event.event_code, uhd::async_metadata_t::EVENT_CODE_BURST_ACK);
        acknowledged.push_back(event.channel);
    }
    std::sort(acknowledged.begin(), acknowledged.end());
    EXPECT_EQ(acknowledged, (std::vector<size_t>{0, 1}));
}

INSTANTIATE_TEST_SUITE_P(, Transmit, testing::Values(BoardKind::oneChip),
    vozodud_test::boardKindName);

} // namespace
