#pragma once
// What a rate delivers, measured in the samples rather than read back:
// received samples per second of host time and per second of their own time
// specs, and transmitted samples the board plays per second of host time.
// Host-time rates are the slope of a least-squares line through (host time,
// samples so far) at every call, which irons out the jitter of single calls.
// A count is taken between two looks at the clock, and dropped when they lie
// far apart: the board answers once its threads let go of the count, and a
// count stamped with a time from before a long wait for them (or a
// preemption) could by itself move the slope past what the tests allow.

#include "virtual_board/board.hpp"
#include "virtual_board/packet_format.hpp"
#include "virtual_board/sample_link.hpp"

#include <uhd/usrp/multi_usrp.hpp>

#include <chrono>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace channel_test {

class SlopeFit
{
public:
    void add(double x, double y)
    {
        ++n;
        sx += x;
        sy += y;
        sxx += x * x;
        sxy += x * y;
    }
    double slope() const { return (n * sxy - sx * sy) / (n * sxx - sx * sx); }

private:
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
};

struct DeliveredReceive
{
    // Samples the board's interface clocked out per second of host time,
    // counted while the host received them.
    double perHostSecond = 0;
    // Samples received per second of their time specs, over the stretches
    // that arrived whole.
    double perDeviceSecond = 0;
    size_t gaps = 0;
};

inline double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Adds the board's count, as `count` reads it, at the host time it was read.
template <class Count>
void addCountNow(SlopeFit& fit, std::chrono::steady_clock::time_point start, Count count)
{
    constexpr double longestRead = 50e-6;
    const double before = secondsSince(start);
    const double value = double(count());
    const double after = secondsSince(start);
    if (after - before < longestRead)
        fit.add((before + after) / 2, value);
}

// Receives on the channels for `seconds` after a settling stretch.
inline DeliveredReceive measureReceive(uhd::usrp::multi_usrp& usrp, virtual_board::Board& board,
    const std::vector<size_t>& channels, double seconds, double settleSeconds = 0.05)
{
    uhd::stream_args_t args("sc16", "sc16");
    args.channels = channels;
    const auto rx = usrp.get_rx_stream(args);
    const size_t perCall = rx->get_max_num_samps();
    std::vector<std::vector<std::complex<short>>> buffers(
        channels.size(), std::vector<std::complex<short>>(perCall));
    std::vector<void*> pointers;
    for (auto& buffer : buffers)
        pointers.push_back(buffer.data());

    uhd::stream_cmd_t start(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS);
    start.stream_now = true;
    rx->issue_stream_cmd(start);

    uhd::rx_metadata_t metadata;
    const auto begin = std::chrono::steady_clock::now();
    while (secondsSince(begin) < settleSeconds)
        rx->recv(pointers, perCall, metadata, 1.0);

    const double tickRate = usrp.get_rx_rate(channels.front());
    const size_t chip = channels.front() / 2;
    DeliveredReceive result;
    SlopeFit host;
    double wholeSamples = 0, wholeSeconds = 0;
    bool haveLast = false;
    uhd::time_spec_t expectedNext;
    const auto measureStart = std::chrono::steady_clock::now();
    while (secondsSince(measureStart) < seconds) {
        const size_t got = rx->recv(pointers, perCall, metadata, 1.0);
        if (got == 0)
            continue;
        const uhd::time_spec_t end = metadata.time_spec + uhd::time_spec_t::from_ticks(got, tickRate);
        addCountNow(host, measureStart, [&] { return board.sampleLink().sampleCounter(chip); });
        if (haveLast && metadata.time_spec.to_ticks(tickRate) == expectedNext.to_ticks(tickRate)) {
            wholeSamples += double(got);
            wholeSeconds += (end - expectedNext).get_real_secs();
        } else if (haveLast) {
            ++result.gaps;
        }
        expectedNext = end;
        haveLast = true;
    }
    rx->issue_stream_cmd(uhd::stream_cmd_t(uhd::stream_cmd_t::STREAM_MODE_STOP_CONTINUOUS));
    while (rx->recv(pointers, perCall, metadata, 0.05) > 0) {
    }

    result.perHostSecond = host.slope();
    result.perDeviceSecond = wholeSamples / wholeSeconds;
    return result;
}

struct DeliveredTransmit
{
    // Samples the board played per second of host time, counted in the
    // packets its FPGA took.
    double perHostSecond = 0;
    // Packets played after the board's FIFO had run dry meanwhile: the host
    // did not keep the queue filled.
    uint64_t playedAfterGap = 0;
};

// Transmits silence on the channel for `seconds`, after the buffers on the
// way have filled.
inline DeliveredTransmit measureTransmit(uhd::usrp::multi_usrp& usrp, virtual_board::Board& board,
    size_t channel, double seconds, double fillSeconds = 0.2)
{
    uhd::stream_args_t args("sc16", "sc16");
    args.channels = {channel};
    const auto tx = usrp.get_tx_stream(args);
    const size_t perCall = tx->get_max_num_samps();
    std::vector<std::complex<short>> silence(perCall);
    const size_t chip = channel / 2;
    const double samplesPerPacket =
        double(virtual_board::packet::samplesPerChannel(virtual_board::packet::SampleWidth::bits12, 1));

    uhd::tx_metadata_t metadata;
    metadata.start_of_burst = true;
    const auto begin = std::chrono::steady_clock::now();
    while (secondsSince(begin) < fillSeconds) {
        tx->send(silence.data(), perCall, metadata, 1.0);
        metadata.start_of_burst = false;
    }
    const auto playedAfterGap = [&] { return board.sampleLink().counters(chip).transmitPacketsAfterGap; };
    const uint64_t gapsBefore = playedAfterGap();
    SlopeFit host;
    const auto measureStart = std::chrono::steady_clock::now();
    while (secondsSince(measureStart) < seconds) {
        tx->send(silence.data(), perCall, metadata, 1.0);
        addCountNow(host, measureStart,
            [&] { return double(board.sampleLink().counters(chip).transmitPackets) * samplesPerPacket; });
    }
    DeliveredTransmit result;
    result.playedAfterGap = playedAfterGap() - gapsBefore;
    metadata.end_of_burst = true;
    tx->send(silence.data(), 0, metadata, 1.0);
    result.perHostSecond = host.slope();
    return result;
}

} // namespace channel_test
