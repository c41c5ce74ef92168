// Handlers called from several application threads at once.

#include "channel_fixture.hpp"

#include <cmath>
#include <thread>
#include <vector>

using namespace channel_test;

namespace {

class ConcurrencyTest : public ChannelFixture
{
protected:
    std::string gainPath(size_t channel)
    {
        return frontendPath(uhd::RX_DIRECTION, channel) + "/gains/PGA/value";
    }
    std::string mixerPath(size_t channel)
    {
        return dspPath(uhd::RX_DIRECTION, channel) + "/freq/value";
    }
};

// The chip side is state of the chip controller: a handler on one channel
// must not run between another's side selection and its register access.
TEST_P(ConcurrencyTest, ChannelsOnSeveralThreadsKeepTheirOwnSettings)
{
    std::vector<std::thread> threads;
    std::vector<int> wrongReads(channelCount(), 0);
    for (size_t channel = 0; channel < channelCount(); ++channel) {
        threads.emplace_back([this, channel, &wrongReads] {
            const double gain = 20.0 * channel;
            const double mixer = -1e6 * (channel + 1);
            for (int repeat = 0; repeat < 200; ++repeat) {
                write<double>(gainPath(channel), gain);
                write<double>(mixerPath(channel), mixer);
                if (std::fabs(read<double>(gainPath(channel)) - gain) > 76.0 / 70
                    || std::fabs(read<double>(mixerPath(channel)) - mixer) > 1.0)
                    ++wrongReads[channel];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (size_t channel = 0; channel < channelCount(); ++channel)
        EXPECT_EQ(wrongReads[channel], 0) << channel;
}

INSTANTIATE_TEST_SUITE_P(Boards, ConcurrencyTest,
    testing::Values(vozodud_test::BoardKind::oneChip, vozodud_test::BoardKind::twoChip),
    vozodud_test::boardKindName);

} // namespace
