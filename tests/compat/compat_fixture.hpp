#pragma once
// A lime_compat::Connection on a virtual board, its chips started (see
// chip_start.hpp) and every channel at one sample rate.

#include "chip_start.hpp"

#include "limesuite_compat/connection.hpp"
#include "tests/support/tone_measure.hpp"
#include "virtual_board/board.hpp"
#include "virtual_board/virtual_board.hpp"

#include <ConnectionHandle.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace compat_test {

using lime_compat::Connection;
using lime_compat::StreamConfig;
using lime_compat::StreamMetadata;
using vozodud_test::Samples;
using vozodud_test::strongestFrequency;
using vozodud_test::toneAmplitude;
constexpr double pi = 3.141592653589793;

enum class BoardKind { oneChip, twoChip };

inline virtual_board::Board& boardOf(BoardKind kind)
{
    return kind == BoardKind::oneChip ? virtual_board::oneChipBoard() : virtual_board::twoChipBoard();
}

inline std::string boardKindName(const testing::TestParamInfo<BoardKind>& info)
{
    return info.param == BoardKind::oneChip ? "OneChip" : "TwoChips";
}

inline lime::ConnectionHandle handleOf(virtual_board::Board& board)
{
    lime::ConnectionHandle handle;
    handle.module = virtual_board::moduleName;
    handle.serial = board.serial();
    return handle;
}

// Starts every chip and sets every channel to `rateHz`.
inline void startChips(Connection& connection, double rateHz)
{
    for (size_t c = 0; c < connection.GetChipCount(); ++c)
    {
        startChip(*connection.GetChip(c), rateHz);
        if (connection.UpdateExternalDataRate(2 * c, rateHz, rateHz) != 0)
            throw std::runtime_error("UpdateExternalDataRate failed");
    }
}

inline StreamConfig streamConfig(bool tx, size_t channel,
    StreamConfig::StreamDataFormat format = StreamConfig::FMT_FLOAT32,
    StreamConfig::StreamDataFormat link = StreamConfig::FMT_INT12)
{
    StreamConfig config;
    config.isTx = tx;
    config.channelID = static_cast<uint8_t>(channel);
    config.format = format;
    config.linkFormat = link;
    return config;
}

// A board at power-on with a connection open on it, chips started.
class ConnectionFixture : public testing::TestWithParam<BoardKind>
{
protected:
    static constexpr double rate = 2.5e6; // a QPCIe interface runs from 5 MHz

    void SetUp() override { open(GetParam()); }
    void TearDown() override
    {
        connection.reset();
        if (board)
            board->powerOn();
    }

    // The receivers stay at the reference gain (chip_start.hpp), where the
    // default carrier, made for the gains applications use, is a few steps
    // of the link's 12-bit rounding: these tests look at a carrier 35 dB up.
    static virtual_board::Scenario clearCarrier()
    {
        virtual_board::Scenario scenario;
        scenario.carriers = {{100.25e6, -30.0}};
        scenario.noiseFloorDbfs = -100.0;
        return scenario;
    }

    // Each channel receives what it transmits, and nothing else.
    static virtual_board::Scenario loopbackOnly()
    {
        virtual_board::Scenario scenario;
        scenario.carriers.clear();
        scenario.loopback = true;
        return scenario;
    }

    void open(BoardKind kind, virtual_board::Scenario scenario = clearCarrier())
    {
        board = &boardOf(kind);
        board->powerOn();
        board->setScenario(scenario);
        connection = Connection::open(handleOf(*board));
        ASSERT_TRUE(connection);
        startChips(*connection, rate);
    }

    size_t channelCount() const { return 2 * connection->GetChipCount(); }

    size_t setup(const StreamConfig& config)
    {
        size_t id = ~size_t(0);
        if (connection->SetupStream(id, config) != 0)
            throw std::runtime_error("SetupStream failed");
        return id;
    }

    virtual_board::Board* board = nullptr;
    std::shared_ptr<Connection> connection;
};

// Reads `count` float samples, in as many calls as it takes; stops early
// when the stream stays quiet for a second. The first sample's metadata is
// returned through `first`.
inline Samples readSamples(Connection& connection, size_t id, size_t count, StreamMetadata* first = nullptr)
{
    Samples out(count);
    size_t got = 0;
    int quiet = 0;
    while (got < count && quiet < 10)
    {
        StreamMetadata meta;
        const int n = connection.ReadStream(id, out.data() + got, count - got, 100, meta);
        if (n <= 0)
        {
            ++quiet;
            continue;
        }
        if (got == 0 && first)
            *first = meta;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

} // namespace compat_test
