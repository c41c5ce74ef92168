#pragma once
// A device on a virtual board with its streamers at hand, and the few signal
// checks the streaming tests share.

#include "signal_checks.hpp"
#include "tests/support/device_fixture.hpp"
#include "tests/support/host_trials.hpp"
#include "virtual_board/board.hpp"
#include "virtual_board/sample_link.hpp"

#include <gtest/gtest.h>
#include <uhd/stream.hpp>
#include <uhd/types/metadata.hpp>

#include <chrono>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace streaming_test {

using vozodud_test::lastTrial;

class StreamFixture : public vozodud_test::DeviceFixture
{
protected:
    uhd::rx_streamer::sptr rxStream(
        const std::string& format = "fc32", const std::vector<size_t>& channels = {0})
    {
        uhd::stream_args_t args(format);
        args.channels = channels;
        return impl->get_rx_stream(args);
    }

    uhd::tx_streamer::sptr txStream(
        const std::string& format = "fc32", const std::vector<size_t>& channels = {0})
    {
        uhd::stream_args_t args(format);
        args.channels = channels;
        return impl->get_tx_stream(args);
    }

    // Every transmit event within `seconds`, in order.
    static std::vector<uhd::async_metadata_t> events(uhd::tx_streamer& tx, double seconds)
    {
        std::vector<uhd::async_metadata_t> seen;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        uhd::async_metadata_t event;
        while (std::chrono::steady_clock::now() < end)
            if (tx.recv_async_msg(event, 0.05))
                seen.push_back(event);
        return seen;
    }

    static std::vector<uhd::async_metadata_t::event_code_t> codes(
        const std::vector<uhd::async_metadata_t>& events)
    {
        std::vector<uhd::async_metadata_t::event_code_t> result;
        for (const auto& event : events)
            result.push_back(event.event_code);
        return result;
    }

    // Untimed packets the board played after its play had run dry, on all
    // chips since its counters were reset: a burst begun untimed after an
    // idle counts one per chip it plays on; any more show a host that fell
    // behind the board.
    uint64_t packetsPlayedAfterGap()
    {
        uint64_t packets = 0;
        for (const size_t chip : {size_t(0), size_t(1)})
            packets += board().sampleLink().counters(chip).transmitPacketsAfterGap;
        return packets;
    }

    void setScenario(bool loopback, bool paced, bool withCarrier = true)
    {
        virtual_board::Scenario scenario;
        scenario.loopback = loopback;
        scenario.paced = paced;
        if (!withCarrier)
            scenario.carriers.clear();
        board().setScenario(scenario);
    }

    static uhd::stream_cmd_t command(uhd::stream_cmd_t::stream_mode_t mode, size_t samples = 0)
    {
        uhd::stream_cmd_t cmd(mode);
        cmd.num_samps = samples;
        cmd.stream_now = true;
        return cmd;
    }

    static uhd::stream_cmd_t timedCommand(
        uhd::stream_cmd_t::stream_mode_t mode, size_t samples, const uhd::time_spec_t& at)
    {
        uhd::stream_cmd_t cmd = command(mode, samples);
        cmd.stream_now = false;
        cmd.time_spec = at;
        return cmd;
    }

    // The metadata of a send: a burst's piece, timed or not, ending it or not.
    static uhd::tx_metadata_t burst(bool endOfBurst, bool timed = false,
        const uhd::time_spec_t& at = uhd::time_spec_t(0.0))
    {
        uhd::tx_metadata_t metadata;
        metadata.start_of_burst = true;
        metadata.end_of_burst = endOfBurst;
        metadata.has_time_spec = timed;
        metadata.time_spec = at;
        return metadata;
    }

    // Receives until `count` samples have come on the one channel, or a
    // recv reports an error (kept in `last`).
    static Samples receive(uhd::rx_streamer& streamer, size_t count, uhd::rx_metadata_t& last,
        double timeout = 1.0)
    {
        Samples samples(count);
        size_t filled = 0;
        while (filled < count) {
            const size_t got = streamer.recv(&samples[filled], count - filled, last, timeout);
            if (last.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE
                && last.error_code != uhd::rx_metadata_t::ERROR_CODE_OVERFLOW)
                break;
            filled += got;
        }
        samples.resize(filled);
        return samples;
    }

    // The `count` samples the link carries from `at` on, in `Item`s: a timed,
    // counted command, made before `at` (a burst sent for `at` may go first).
    template <class Item>
    static std::vector<std::complex<Item>> receivedFrom(
        uhd::rx_streamer& rx, const uhd::time_spec_t& at, size_t count)
    {
        rx.issue_stream_cmd(
            timedCommand(uhd::stream_cmd_t::STREAM_MODE_NUM_SAMPS_AND_DONE, count, at));
        std::vector<std::complex<Item>> items(count);
        size_t filled = 0;
        for (int calls = 0; calls < 100 && filled < count; ++calls) {
            uhd::rx_metadata_t metadata;
            filled += rx.recv(&items[filled], count - filled, metadata, 1.0);
        }
        EXPECT_EQ(filled, count);
        return items;
    }
};

} // namespace streaming_test
