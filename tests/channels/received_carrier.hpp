#pragma once
// What a channel's receiver delivers from the virtual antenna: a stretch of
// samples taken once a setting has reached them, and the level of a carrier
// at a baseband frequency.

#include "tests/support/tone_measure.hpp"
#include "virtual_board/board.hpp"

#include <gtest/gtest.h>
#include <uhd/stream.hpp>
#include <uhd/types/metadata.hpp>
#include <uhd/types/stream_cmd.hpp>

#include <cmath>
#include <cstddef>

namespace channel_test {

// One carrier on a quiet antenna, at a level fixed here rather than the
// scenario's default, so levels can be judged against it.
constexpr double carrierLevelDbfs = -40.0;

inline void placeCarrier(
    virtual_board::Board& board, double frequencyHz, double levelDbfs = carrierLevelDbfs)
{
    virtual_board::Scenario scenario;
    scenario.carriers = {{frequencyHz, levelDbfs}};
    scenario.noiseFloorDbfs = -110.0;
    board.setScenario(scenario);
}

// `count` samples received once a change made before the call shows: the
// board reads its registers again within a millisecond, and what it had
// queued before then is skipped.
inline vozodud_test::Samples receiveSettled(uhd::rx_streamer& rx, double rateHz, size_t count)
{
    const size_t skip = static_cast<size_t>(rateHz * 5e-3);
    uhd::stream_cmd_t command(uhd::stream_cmd_t::STREAM_MODE_NUM_SAMPS_AND_DONE);
    command.num_samps = skip + count;
    command.stream_now = true;
    rx.issue_stream_cmd(command);
    vozodud_test::Samples samples(skip + count);
    size_t filled = 0;
    for (int calls = 0; calls < 1000 && filled < samples.size(); ++calls) {
        uhd::rx_metadata_t metadata;
        filled += rx.recv(&samples[filled], samples.size() - filled, metadata, 1.0);
        EXPECT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_NONE)
            << metadata.strerror();
        if (metadata.error_code == uhd::rx_metadata_t::ERROR_CODE_TIMEOUT)
            break;
    }
    EXPECT_EQ(filled, samples.size());
    samples.resize(filled);
    samples.erase(samples.begin(), samples.begin() + std::min(skip, filled));
    return samples;
}

// dBFS of the component at `basebandHz` (0 dBFS: a complex amplitude of full scale).
inline double levelAt(const vozodud_test::Samples& samples, double basebandHz, double rateHz)
{
    return 20 * std::log10(vozodud_test::toneAmplitude(samples, basebandHz, rateHz) + 1e-12);
}

} // namespace channel_test
