// The one device time: idle or streaming, set or read, it is the time of
// the received samples.

#include "compat_fixture.hpp"

namespace compat_test {
namespace {

class DeviceTime : public ConnectionFixture
{
protected:
    // Time of the newest sample the stream holds, after emptying it.
    uint64_t newestReceived(size_t id)
    {
        Samples x(50000);
        StreamMetadata meta;
        while (connection->ReadStream(id, x.data(), x.size(), 0, meta) == int(x.size()))
            ;
        readSamples(*connection, id, 100, &meta);
        return meta.timestamp + 100;
    }

    static double elapsedTicks(std::chrono::steady_clock::time_point since)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count() * rate;
    }
};

TEST_P(DeviceTime, RateFollowsTheLastReceiveRateGiven)
{
    EXPECT_EQ(connection->GetHardwareTimestampRate(), rate);
    ASSERT_EQ(connection->UpdateExternalDataRate(0, 10e6, 5e6), 0);
    EXPECT_EQ(connection->GetHardwareTimestampRate(), 5e6);
    EXPECT_EQ(connection->UpdateExternalDataRate(channelCount() - 1, 5e6, 10e6), 0);
    EXPECT_EQ(connection->GetHardwareTimestampRate(), 10e6);
}

// With nothing streaming the time runs on at the rate and keeps what was
// set; LimeSuite's own getter would reset it to 0.
TEST_P(DeviceTime, RunsWhileIdleFromWhatWasSet)
{
    const uint64_t set = 7000000000ull;
    connection->SetHardwareTimestamp(set);
    const auto since = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double ticks = double(connection->GetHardwareTimestamp() - set);
    EXPECT_NEAR(ticks / elapsedTicks(since), 1.0, 0.2);

    // A receiver started now gets samples stamped on that same time.
    const size_t id = setup(streamConfig(false, channelCount() - 1));
    ASSERT_EQ(connection->ControlStream(id, true), 0);
    const double expected = double(set) + elapsedTicks(since);
    const uint64_t newest = newestReceived(id);
    EXPECT_NEAR(double(newest), expected, 0.02 * rate);
    EXPECT_NEAR(double(connection->GetHardwareTimestamp()), double(newest), 0.02 * rate);

    // Stopped again, the time goes on from where the samples left it.
    ASSERT_EQ(connection->ControlStream(id, false), 0);
    const uint64_t stopped = connection->GetHardwareTimestamp();
    EXPECT_NEAR(double(stopped), double(newest), 0.02 * rate);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GT(connection->GetHardwareTimestamp(), stopped);
}

// Set while streaming, in wrapping arithmetic: the getter and the samples
// received afterwards agree on the new time.
TEST_P(DeviceTime, SetWhileStreamingMovesSamplesAndGetterAlike)
{
    const size_t id = setup(streamConfig(false, 0));
    ASSERT_EQ(connection->ControlStream(id, true), 0);
    newestReceived(id);
    for (uint64_t set : {uint64_t(123456789), ~uint64_t(0) - 1000})
    {
        connection->SetHardwareTimestamp(set);
        const auto since = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const uint64_t newest = newestReceived(id);
        const double expected = elapsedTicks(since);
        EXPECT_NEAR(double(int64_t(newest - set)), expected, 0.02 * rate) << set;
        EXPECT_NEAR(double(int64_t(connection->GetHardwareTimestamp() - set)), expected, 0.02 * rate) << set;
    }
}

INSTANTIATE_TEST_SUITE_P(Boards, DeviceTime, testing::Values(BoardKind::oneChip, BoardKind::twoChip), boardKindName);

} // namespace
} // namespace compat_test
