#pragma once
// LimeSuite's own device class on a virtual board: the streamer, its
// threads and its packet parsing run exactly as they would on hardware, so
// these tests judge the board's data plane the way LimeSuite sees it.

#include "tests/support/tone_measure.hpp"
#include "virtual_board/board.hpp"
#include "virtual_board/sample_link.hpp"
#include "virtual_board/virtual_board.hpp"

#include <ConnectionRegistry.h>
#include <LMS7002M.h>
#include <Streamer.h>
#include <lms7_device.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace link_test {

using vozodud_test::Samples;
using vozodud_test::strongestFrequency;
using vozodud_test::toneAmplitude;

// An LMS7_Device made through the registry on one virtual board, chips
// initialised, every receiver at the reference gain (LNA 2, TIA 1, PGA 0).
class LimeBoard
{
public:
    LimeBoard(virtual_board::Board& board, double sampleRateHz, double rxFrequencyHz = 100e6)
        : board(board)
    {
        lime::ConnectionHandle hint;
        hint.module = virtual_board::moduleName;
        hint.serial = board.serial();
        const auto handles = lime::ConnectionRegistry::findConnections(hint);
        if (handles.empty())
            throw std::runtime_error("virtual board not found");
        device.reset(lime::LMS7_Device::CreateDevice(handles.front()));
        if (!device || device->Init() != 0 || device->SetRate(sampleRateHz, 0) != 0)
            throw std::runtime_error("LMS7_Device set-up failed");
        for (unsigned ch = 0; ch < 2 * board.chipCount(); ++ch)
        {
            device->EnableChannel(false, ch, true);
            device->EnableChannel(true, ch, true);
            device->SetFrequency(false, ch, rxFrequencyHz);
            setGainFields(ch, 2, 1, 0);
        }
    }

    ~LimeBoard()
    {
        // All stopped before any is destroyed: LimeSuite's streamer thread
        // keeps looking at a chip's other channels while one of them runs.
        for (auto* s : streams)
            s->Stop();
        for (auto* s : streams)
            device->DestroyStream(s);
    }

    lime::LMS7002M& chip(unsigned channel) { return *device->GetLMS(int(channel / 2)); }

    // Writes G_LNA_RFE, G_TIA_RFE, G_PGA_RBB of one channel.
    void setGainFields(unsigned channel, int lna, int tia, int pga)
    {
        lime::LMS7002M& lms = chip(channel);
        lms.SetActiveChannel(channel % 2 ? lime::LMS7002M::ChB : lime::LMS7002M::ChA);
        lms.Modify_SPI_Reg_bits(LMS7param(G_LNA_RFE), lna);
        lms.Modify_SPI_Reg_bits(LMS7param(G_TIA_RFE), tia);
        lms.Modify_SPI_Reg_bits(LMS7param(G_PGA_RBB), pga);
    }

    lime::StreamChannel* stream(bool tx, unsigned channel, lime::StreamConfig::StreamDataFormat link,
                                lime::StreamConfig::StreamDataFormat format)
    {
        lime::StreamConfig config;
        config.isTx = tx;
        config.channelID = uint8_t(channel);
        config.align = false;
        config.performanceLatency = 0.5;
        config.bufferLength = 0;
        config.format = format;
        config.linkFormat = link;
        lime::StreamChannel* s = device->SetupStream(config);
        if (!s)
            throw std::runtime_error("SetupStream failed");
        streams.push_back(s);
        return s;
    }

    virtual_board::Board& board;
    std::unique_ptr<lime::LMS7_Device> device;
    std::vector<lime::StreamChannel*> streams;
};

// Reads exactly `count` samples (or fewer if the stream goes quiet for a
// second); the timestamp of the first is returned through `firstTimestamp`.
template <typename Sample>
std::vector<Sample> readSamples(lime::StreamChannel& s, size_t count, uint64_t* firstTimestamp = nullptr)
{
    std::vector<Sample> out(count);
    size_t got = 0;
    int quiet = 0;
    while (got < count && quiet < 10)
    {
        lime::StreamChannel::Metadata meta{};
        const int n = s.Read(out.data() + got, uint32_t(count - got), &meta, 100);
        if (n <= 0)
        {
            ++quiet;
            continue;
        }
        if (got == 0 && firstTimestamp)
            *firstTimestamp = meta.timestamp;
        got += size_t(n);
    }
    out.resize(got);
    return out;
}

// Reads one packet's worth at a time until `count` sample times from the
// first are covered, placing each by its own timestamp: a gap (lost
// packets) stays marked unseen instead of shifting what follows. Reads
// must stay packet-aligned: StreamChannel::Read carries on across a gap
// and reports only the timestamp of its first sample.
struct Timeline
{
    uint64_t first = 0;
    std::vector<lime::complex16_t> samples;
    std::vector<bool> seen;
};

inline Timeline readTimeline(lime::StreamChannel& s, size_t count, size_t packetSamples)
{
    Timeline line;
    line.samples.resize(count);
    line.seen.resize(count, false);
    std::vector<lime::complex16_t> chunk(packetSamples);
    bool started = false;
    int quiet = 0;
    while (quiet < 10)
    {
        lime::StreamChannel::Metadata meta{};
        const int n = s.Read(chunk.data(), uint32_t(chunk.size()), &meta, 100);
        if (n <= 0)
        {
            ++quiet;
            continue;
        }
        if (!started)
            line.first = meta.timestamp;
        started = true;
        const uint64_t offset = meta.timestamp - line.first;
        if (offset >= count)
            break;
        for (size_t k = 0; k < size_t(n) && offset + k < count; ++k)
        {
            line.samples[offset + k] = chunk[k];
            line.seen[offset + k] = true;
        }
    }
    return line;
}

inline double toDb(double amplitude) { return 20 * std::log10(amplitude); }

} // namespace link_test
