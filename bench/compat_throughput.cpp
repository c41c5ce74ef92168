// Receive throughput of lime_compat::Connection::ReadStream on the unpaced
// virtual board (samples as fast as the host takes them), for one and two
// channels of a chip, each as a ratio to LimeSuite's StreamChannel::Read
// called directly on the same streams in the same run: the two read in
// alternating chunks, so both meet the same board, threads, FIFO and
// machine load. The board's own ceiling (packets it makes with nobody
// converting them) shows how much of the time is the board's.

#include "limesuite_compat/connection.hpp"
#include "tests/compat/chip_start.hpp"
#include "virtual_board/board.hpp"
#include "virtual_board/sample_link.hpp"
#include "virtual_board/virtual_board.hpp"

#include <ConnectionHandle.h>
#include <ConnectionRegistry.h>
#include <FPGA_common.h>
#include <LimeSuiteConfig.h>
#include <Streamer.h>
#include <lms7_device.h>

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using lime_compat::Connection;

constexpr double sampleRate = 10e6;
constexpr int rounds = 7;
constexpr long timeoutMs = 1000;
// LimeSuite's host FIFO, with the buffer length the module asks for (0).
constexpr size_t fifoSamples = 4 * 1024 * 1024;
constexpr size_t chunk = 64 * 1360; // samples per stream read in one go

// Two regimes. Streaming: the host reads far more than its FIFO holds, so
// board, receive thread and reader run together, as in use. Host-bound: the
// reader empties a FIFO the board filled beforehand, so only the read path's
// own cost counts and any overhead of the layer shows undiluted.
enum class Regime { streaming, hostBound };

const char* regimeName(Regime regime)
{
    return regime == Regime::streaming ? "streaming" : "host-bound";
}

virtual_board::Board& board()
{
    return virtual_board::oneChipBoard();
}

lime::ConnectionHandle boardHandle()
{
    lime::ConnectionHandle handle;
    handle.module = virtual_board::moduleName;
    handle.serial = board().serial();
    return handle;
}

void unpacedBoard()
{
    board().powerOn();
    virtual_board::Scenario scenario;
    scenario.paced = false;
    board().setScenario(scenario);
}

struct Rates
{
    double compat = 0; // MS/s per channel
    double direct = 0;
};

// One packet per stream and call, the streams in turn, as a multi-channel
// receiver reads them.
class Reader
{
public:
    Reader(Connection& connection, const std::vector<size_t>& ids)
        : connection(connection)
        , ids(ids)
        , packet(connection.GetStreamSize(ids[0]))
        , buffers(ids.size(), std::vector<std::complex<float>>(packet))
    {
        for (size_t id : ids)
            direct.push_back(connection.GetLimeStream(id));
    }

    // Seconds to read `samples` per stream.
    double compat(size_t samples)
    {
        return timed(samples, [&](size_t s) {
            lime_compat::StreamMetadata meta;
            return connection.ReadStream(ids[s], buffers[s].data(), packet, timeoutMs, meta);
        });
    }
    double lime(size_t samples)
    {
        return timed(samples, [&](size_t s) {
            lime::StreamChannel::Metadata meta{0, 0};
            return direct[s]->Read(buffers[s].data(), uint32_t(packet), &meta, int32_t(timeoutMs));
        });
    }

private:
    template <typename Read>
    double timed(size_t samples, Read&& read)
    {
        const auto start = Clock::now();
        for (size_t got = 0; got < samples; got += packet)
            for (size_t s = 0; s < ids.size(); ++s)
                if (read(s) != int(packet))
                    throw std::runtime_error("read failed");
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

    Connection& connection;
    std::vector<size_t> ids;
    size_t packet;
    std::vector<std::vector<std::complex<float>>> buffers;
    std::vector<lime::StreamChannel*> direct;
};

Rates measure(Reader& reader, Regime regime)
{
    double compatSeconds = 0, limeSeconds = 0;
    size_t samples = 0;
    // Alternate which goes first, so neither always meets the fuller FIFO.
    auto pair = [&](bool compatFirst) {
        if (compatFirst)
        {
            compatSeconds += reader.compat(chunk);
            limeSeconds += reader.lime(chunk);
        }
        else
        {
            limeSeconds += reader.lime(chunk);
            compatSeconds += reader.compat(chunk);
        }
        samples += chunk;
    };
    if (regime == Regime::streaming)
    {
        reader.lime(fifoSamples + fifoSamples / 4); // past what piled up at the start
        for (int i = 0; i < 60; ++i)
            pair(i % 2 == 0);
    }
    else
    {
        for (int refill = 0; refill < 6; ++refill)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(250)); // the board fills the FIFO
            for (int i = 0; size_t(i + 1) * 2 * chunk <= fifoSamples / 2; ++i)
                pair((i + refill) % 2 == 0);
        }
    }
    return {double(samples) / compatSeconds / 1e6, double(samples) / limeSeconds / 1e6};
}

Rates throughput(Regime regime, size_t channels)
{
    unpacedBoard();
    auto connection = Connection::open(boardHandle());
    if (!connection)
        throw std::runtime_error("Connection::open failed");
    compat_test::startChip(*connection->GetChip(0), sampleRate);
    connection->UpdateExternalDataRate(0, sampleRate, sampleRate);

    std::vector<size_t> ids(channels);
    for (size_t c = 0; c < channels; ++c)
    {
        lime_compat::StreamConfig config;
        config.channelID = uint8_t(c);
        if (connection->SetupStream(ids[c], config) != 0)
            throw std::runtime_error("SetupStream failed");
    }
    for (size_t id : ids)
        connection->ControlStream(id, true);
    Reader reader(*connection, ids);
    const Rates rates = measure(reader, regime);
    for (size_t id : ids)
        connection->CloseStream(id);
    return rates;
}

// Packets per second the board makes for one chip when the host takes them
// straight off the data port, in the link's 12-bit layout for `channels`.
double boardCeiling(size_t channels)
{
    unpacedBoard();
    const auto found = lime::ConnectionRegistry::findConnections(boardHandle());
    if (found.empty())
        throw std::runtime_error("virtual board not found");
    std::unique_ptr<lime::LMS7_Device> device(lime::LMS7_Device::CreateDevice(found.front()));
    compat_test::startChip(*device->GetLMS(0), sampleRate);
    device->SetFPGAInterfaceFreq();
    lime::FPGA& fpga = *device->GetFPGA();
    fpga.WriteRegister(0xFFFF, 1);
    fpga.StopStreaming();
    fpga.ResetTimestamp();
    fpga.WriteRegister(0x0008, 0x0100 | 2);
    fpga.WriteRegister(0x0007, channels == 2 ? 3 : 1);
    fpga.StartStreaming();

    // As LimeSuite's receive thread asks: every buffer the port offers
    // queued, each re-queued as soon as it is done.
    virtual_board::SampleLink& port = board().sampleLink();
    const size_t transfers = size_t(port.GetBuffersCount());
    const size_t transferBytes = size_t(port.CheckStreamSize(8)) * sizeof(lime::FPGA_DataPacket);
    std::vector<char> buffers(transfers * transferBytes);
    std::vector<int> handles(transfers);
    for (size_t i = 0; i < transfers; ++i)
        handles[i] = port.BeginDataReading(&buffers[i * transferBytes], uint32_t(transferBytes), 0);
    const size_t packetsPerRun = 4 * fifoSamples * channels / lime::samples12InPkt;
    size_t packets = 0;
    const auto start = Clock::now();
    for (size_t i = 0; packets < packetsPerRun; i = (i + 1) % transfers)
    {
        char* buffer = &buffers[i * transferBytes];
        if (handles[i] < 0 || !port.WaitForReading(handles[i], unsigned(timeoutMs)))
            throw std::runtime_error("data port read failed");
        const int bytes = port.FinishDataReading(buffer, uint32_t(transferBytes), handles[i]);
        if (bytes <= 0)
            throw std::runtime_error("data port read failed");
        packets += size_t(bytes) / sizeof(lime::FPGA_DataPacket);
        handles[i] = port.BeginDataReading(buffer, uint32_t(transferBytes), 0);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    port.AbortReading(0);
    fpga.StopStreaming();
    return double(packets) / seconds;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    try
    {
        std::printf("compat_throughput: receive, fc32, one packet per call, unpaced virtual board, "
                    "median of %d rounds\n", rounds);
        for (size_t channels : {size_t(1), size_t(2)})
        {
            const char* plural = channels == 1 ? " " : "s";
            for (Regime regime : {Regime::streaming, Regime::hostBound})
            {
                std::vector<double> compat, direct, ratio;
                for (int round = 0; round < rounds; ++round)
                {
                    const Rates rates = throughput(regime, channels);
                    compat.push_back(rates.compat);
                    direct.push_back(rates.direct);
                    ratio.push_back(rates.compat / rates.direct);
                }
                std::printf("%zu channel%s %-10s: Connection::ReadStream %6.1f MS/s per channel, "
                            "StreamChannel::Read %6.1f MS/s, ratio %.3f (rounds %.3f to %.3f)\n",
                    channels, plural, regimeName(regime), median(compat), median(direct), median(ratio),
                    *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()));
            }
            // What the board can make: the best of a few tries.
            double ceiling = 0;
            for (int round = 0; round < 3; ++round)
                ceiling = std::max(ceiling, boardCeiling(channels));
            std::printf("%zu channel%s board ceiling: %.0f packets/s = %.1f MS/s per channel, nobody converting\n",
                channels, plural, ceiling, ceiling * lime::samples12InPkt / double(channels) / 1e6);
        }
        board().powerOn();
        return 0;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "compat_throughput: %s\n", e.what());
        return 1;
    }
}
