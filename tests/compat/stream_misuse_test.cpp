// Bad ids and bad arguments get an error, never a crash; streams may be
// read, written and polled while control calls run on other threads.

#include "compat_fixture.hpp"

#include <atomic>
#include <cstdint>
#include <limits>

namespace compat_test {
namespace {

// Each test gets a freshly opened board with its chips started at 2.5 MHz, from the fixture's
// SetUp. TearDown drops the connection, which also covers streams a test leaves open.
class Misuse : public ConnectionFixture
{
};

TEST_P(Misuse, BadStreamIdsAreRefusedByEveryCall)
{
    // Closed before rx is set up on the same channel: if ids were reused, the stale id would name
    // the live rx stream and the calls below would succeed.
    const size_t closed = setup(streamConfig(false, 0));
    ASSERT_EQ(connection->CloseStream(closed), 0);
    const size_t rx = setup(streamConfig(false, 0));
    const size_t tx = setup(streamConfig(true, 0));
    Samples x(100);
    StreamMetadata meta;

    // The last id equals rx in its low 32 bits, so a lookup that cut the id short would find a
    // live stream.
    for (size_t id : {size_t(0), ~size_t(0), size_t(12345), closed, rx | (size_t(1) << 40)})
    {
        EXPECT_EQ(connection->ReadStream(id, x.data(), x.size(), 10, meta), -1) << id;
        EXPECT_EQ(connection->WriteStream(id, x.data(), x.size(), 10, meta), -1) << id;
        EXPECT_EQ(connection->ReadStreamStatus(id, 10, meta), -1) << id;
        EXPECT_EQ(connection->ControlStream(id, true), -1) << id;
        EXPECT_EQ(connection->GetStreamSize(id), 0u) << id;
        EXPECT_EQ(connection->CloseStream(id), -1) << id;
    }
    // The wrong direction, and no buffer.
    EXPECT_EQ(connection->ReadStream(tx, x.data(), x.size(), 10, meta), -1);
    EXPECT_EQ(connection->WriteStream(rx, x.data(), x.size(), 10, meta), -1);
    EXPECT_EQ(connection->ReadStream(rx, nullptr, x.size(), 10, meta), -1);
    EXPECT_EQ(connection->WriteStream(tx, nullptr, x.size(), 10, meta), -1);
    // A stream not started times out; one closed twice fails the second time.
    EXPECT_EQ(connection->ReadStream(rx, x.data(), x.size(), 10, meta), 0);
    EXPECT_EQ(connection->CloseStream(rx), 0);
    EXPECT_EQ(connection->CloseStream(rx), -1);
}

TEST_P(Misuse, BadConfigurationsAndRatesAreRefused)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    StreamConfig badChannel = streamConfig(false, channelCount());
    StreamConfig badFormat = streamConfig(false, 0);
    badFormat.format = StreamConfig::StreamDataFormat(7);
    StreamConfig badLink = streamConfig(false, 0);
    badLink.linkFormat = StreamConfig::StreamDataFormat(-1);
    StreamConfig badLatency = streamConfig(false, 0);
    // NaN compares false with everything, so a check for values below or above the limits would
    // let it through.
    badLatency.performanceLatency = nan;
    for (const StreamConfig& config : {badChannel, badFormat, badLink, badLatency})
    {
        size_t id = ~size_t(0);
        EXPECT_EQ(connection->SetupStream(id, config), -1);
        // A refused setup leaves the caller's id as it was.
        EXPECT_EQ(id, ~size_t(0));
    }
    // LimeSuite runs one stream per side and direction.
    const size_t first = setup(streamConfig(false, 1));
    size_t second = 0;
    EXPECT_EQ(connection->SetupStream(second, streamConfig(false, 1)), -1);
    EXPECT_EQ(connection->CloseStream(first), 0);

    // Read before the refused calls, to show that they change nothing. It starts at 2.5 MHz, so
    // the first call would leave 5 MHz behind if it stored the rate before checking the channel.
    const double rate = connection->GetHardwareTimestampRate();
    EXPECT_EQ(connection->UpdateExternalDataRate(channelCount(), 5e6, 5e6), -1);
    EXPECT_EQ(connection->UpdateExternalDataRate(0, std::nan(""), 5e6), -1);
    EXPECT_EQ(connection->UpdateExternalDataRate(0, 5e6, -1), -1);
    EXPECT_EQ(connection->GetHardwareTimestampRate(), rate);
}

// Readers, a writer and a status poller run while another thread sets the
// time, changes rates and reads the device; then a stream is closed under
// a blocked reader.
TEST_P(Misuse, DataPathRunsWhileControlCallsRun)
{
    const size_t rx0 = setup(streamConfig(false, 0));
    // The last channel is 1 on the one-chip board and 3 on the two-chip board, so there the two
    // receivers sit on different chips.
    const size_t rx1 = setup(streamConfig(false, channelCount() - 1));
    const size_t tx = setup(streamConfig(true, 0));
    for (size_t id : {rx0, rx1, tx})
        ASSERT_EQ(connection->ControlStream(id, true), 0);

    std::atomic<bool> stop{false};
    // The threads only count failures; the total is checked once they have been joined.
    std::atomic<int> failures{0};
    auto reader = [&](size_t id) {
        Samples x(1360);
        while (!stop)
        {
            StreamMetadata meta;
            // A timeout returns 0 and is no failure here, only a negative result is. The 100 ms
            // limit also lets the thread notice stop soon.
            if (connection->ReadStream(id, x.data(), x.size(), 100, meta) < 0)
                ++failures;
        }
    };
    std::thread readers[] = {std::thread(reader, rx0), std::thread(reader, rx1)};
    std::thread writer([&] {
        const Samples x(1360, {0.1f, 0.0f});
        while (!stop)
        {
            StreamMetadata meta;
            if (connection->WriteStream(tx, x.data(), x.size(), 100, meta) < 0)
                ++failures;
            StreamMetadata status;
            if (connection->ReadStreamStatus(tx, 0, status) != 0)
                ++failures;
        }
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    for (uint64_t i = 0; std::chrono::steady_clock::now() < end; ++i)
    {
        // The time is set to 0, 1000, 2000 and so on, much slower than the samples run, so it
        // keeps jumping back under the running streams.
        connection->SetHardwareTimestamp(i * 1000);
        connection->GetHardwareTimestamp();
        connection->GetDeviceInfo();
        EXPECT_EQ(connection->UpdateExternalDataRate(0, rate, rate), 0);
        // Channel 1 has no other transmit stream. It must be closed within the round, since a
        // second setup on the same side and direction is refused.
        const size_t spare = setup(streamConfig(true, 1));
        EXPECT_EQ(connection->CloseStream(spare), 0);
    }
    stop = true;
    for (std::thread& t : readers)
        t.join();
    writer.join();
    EXPECT_EQ(failures, 0);

    // Closing waits for a reader blocked in the stream, which then fails cleanly.
    ASSERT_EQ(connection->ControlStream(rx0, false), 0);
    // Starts at 1, which the final check rejects, so the blocked thread has to store a result of
    // its own.
    std::atomic<int> result{1};
    std::thread blocked([&] {
        Samples x(1360);
        StreamMetadata meta;
        // Empties the stream without waiting, until a read comes back short. With the stream
        // stopped no new samples refill it, so the next read has to wait.
        while (connection->ReadStream(rx0, x.data(), x.size(), 0, meta) == int(x.size()))
            ;
        result = connection->ReadStream(rx0, x.data(), x.size(), 300, meta);
    });
    // Gives the thread time to reach its 300 ms read, so that the close falls inside the wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(connection->CloseStream(rx0), 0);
    blocked.join();
    // Zero, as on a timeout, and a negative error both pass; a positive count would mean samples
    // came from a stopped stream.
    EXPECT_LE(result, 0);
}

INSTANTIATE_TEST_SUITE_P(Boards, Misuse, testing::Values(BoardKind::oneChip, BoardKind::twoChip), boardKindName);

} // namespace
} // namespace compat_test
