// What the virtual board spends per sample to make its receive packets
// (carriers plus noise, or the loopback of what was just played, stored and
// read back, then the packing), against what LimeSuite spends unpacking the
// same packets (FPGA::FPGAPacketPayload2Samples, as its receive thread
// does), in the same run: one and two channels, 12- and 16-bit links. The
// board must stay well below the library, so that it never is what limits a
// host.
//
//   board_sample_cost [rounds] [filter]
//
// Only the cases whose label ("carriers+noise 2 12-bit", "loopback 1
// 16-bit", ...) contains the filter run.

#include "virtual_board/loopback_buffer.hpp"
#include "virtual_board/packet_format.hpp"
#include "virtual_board/receive_signal.hpp"
#include "virtual_board/virtual_board.hpp"

#include "bench/machine_load.hpp"

#include <FPGA_common.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace virtual_board;
using Clock = std::chrono::steady_clock;

constexpr size_t packetsPerTurn = 256;

struct Case
{
    const char* source;
    bool loopback;
    unsigned channels;
    packet::SampleWidth width;
};

// Makes packets as the board's endpoint does: each channel's samples, then
// the header and the packed payload.
class BoardPackets
{
public:
    explicit BoardPackets(const Case& c)
        : c(c), spp(packet::samplesPerChannel(c.width, c.channels)),
          packets(packetsPerTurn * packet::packetBytes)
    {
        ReceiveChain chain;
        chain.sampleRateHz = 30.72e6;
        chain.loHz = 100e6; // the default carrier 250 kHz above
        for (unsigned side = 0; side < 2; ++side) {
            scratch[side].resize(spp);
            signals[side].configure(Scenario{}, 1, chain, c.width);
        }
        for (size_t n = 0; n < played.size(); ++n)
            played[n] = {int16_t((n * 37) % 1500 - 750), int16_t((n * 53) % 1500 - 750)};
    }

    // One turn of packets; returns the samples made, all channels counted.
    size_t makeTurn()
    {
        const packet::Iq* channels[2] = {scratch[0].data(), scratch[1].data()};
        const unsigned sides[2] = {0, 1};
        for (size_t p = 0; p < packetsPerTurn; ++p) {
            uint8_t* out = packets.data() + p * packet::packetBytes;
            packet::writeReceiveHeader(out, next, false);
            if (c.loopback) {
                // Played just before it is received, as the board's
                // transmitter plays a packet before the receiver reaches its
                // time; both count.
                for (unsigned side = 0; side < c.channels; ++side)
                    loopback.write(side, next, played.data() + next % playedSamples, spp);
                loopback.packPayload(sides, c.channels, next, spp, c.width, out + packet::headerBytes);
            } else {
                for (unsigned side = 0; side < c.channels; ++side)
                    signals[side].generate(next, spp, scratch[side].data());
                packet::packPayload(channels, c.channels, spp, c.width, out + packet::headerBytes);
            }
            next += spp;
        }
        return packetsPerTurn * spp * c.channels;
    }

    const std::vector<uint8_t>& lastTurn() const { return packets; }
    size_t samplesPerPacket() const { return spp; }

private:
    Case c;
    size_t spp;
    ReceiveSignal signals[2];
    LoopbackBuffer loopback;
    // What the transmitter plays, over and over (and one packet's most
    // past the end, so that no packet wraps).
    static constexpr size_t playedSamples = 65536;
    std::vector<packet::Iq> played = std::vector<packet::Iq>(
        playedSamples + packet::samplesPerChannel(packet::SampleWidth::bits12, 1));
    std::vector<packet::Iq> scratch[2];
    std::vector<uint8_t> packets;
    uint64_t next = 0;
};

// LimeSuite's receive thread's work on the same packets.
class LibraryUnpacking
{
public:
    LibraryUnpacking(const Case& c, size_t spp) : c(c)
    {
        for (auto& channel : samples)
            channel.resize(spp);
    }

    size_t unpackTurn(const std::vector<uint8_t>& packets)
    {
        lime::complex16_t* channels[2] = {samples[0].data(), samples[1].data()};
        size_t made = 0;
        for (size_t p = 0; p < packetsPerTurn; ++p) {
            const uint8_t* payload = packets.data() + p * packet::packetBytes + packet::headerBytes;
            made += size_t(lime::FPGA::FPGAPacketPayload2Samples(payload, int(packet::payloadBytes),
                c.channels == 2, c.width == packet::SampleWidth::bits12, channels));
        }
        return made * c.channels;
    }

    // Keeps the compiler from dropping the unpacking.
    int checksum() const { return samples[0][7].i + samples[c.channels - 1][11].q; }

private:
    Case c;
    std::vector<lime::complex16_t> samples[2];
};

template <typename Turn>
double nanosecondsPerSample(Turn&& turn, int turns)
{
    size_t samples = 0;
    const auto start = Clock::now();
    for (int t = 0; t < turns; ++t)
        samples += turn();
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / double(samples);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const std::string filter = argc > 2 ? argv[2] : "";
    const Case cases[] = {
        {"carriers+noise", false, 1, packet::SampleWidth::bits12},
        {"carriers+noise", false, 2, packet::SampleWidth::bits12},
        {"carriers+noise", false, 1, packet::SampleWidth::bits16},
        {"carriers+noise", false, 2, packet::SampleWidth::bits16},
        {"loopback", true, 1, packet::SampleWidth::bits12},
        {"loopback", true, 2, packet::SampleWidth::bits12},
        {"loopback", true, 1, packet::SampleWidth::bits16},
        {"loopback", true, 2, packet::SampleWidth::bits16},
    };
    std::printf("virtual board's cost per received sample against LimeSuite's unpacking of the same packets\n");
    std::printf("(median of %d alternating rounds; ratio = board / LimeSuite, the aim is at most 0.5; load %s)\n\n",
        rounds, bench::loadAverage().c_str());
    std::printf("%-16s %8s %6s %12s %14s %8s\n", "source", "channels", "link", "board ns", "LimeSuite ns", "ratio");
    int checksum = 0;
    for (const Case& c : cases) {
        const std::string label = std::string(c.source) + " " + std::to_string(c.channels) + " "
                                  + (c.width == packet::SampleWidth::bits12 ? "12" : "16") + "-bit";
        if (label.find(filter) == std::string::npos)
            continue;
        BoardPackets board(c);
        LibraryUnpacking library(c, board.samplesPerPacket());
        std::vector<double> boardCost, libraryCost, ratios;
        // A warm-up turn of each, then rounds that take turns.
        board.makeTurn();
        library.unpackTurn(board.lastTurn());
        for (int r = 0; r < rounds; ++r) {
            const double made = nanosecondsPerSample([&] { return board.makeTurn(); }, 20);
            const double unpacked = nanosecondsPerSample([&] { return library.unpackTurn(board.lastTurn()); }, 20);
            boardCost.push_back(made);
            libraryCost.push_back(unpacked);
            ratios.push_back(made / unpacked);
        }
        checksum += library.checksum();
        std::printf("%-16s %8u %4s-bit %12.2f %14.2f %8.2f\n", c.source, c.channels,
            c.width == packet::SampleWidth::bits12 ? "12" : "16", median(boardCost), median(libraryCost),
            median(ratios));
    }
    std::printf("\n(checksum %d)\n", checksum);
    return 0;
}
