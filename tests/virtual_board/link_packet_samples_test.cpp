// The board's receive packets, made the way its endpoint makes them, against
// fingerprints recorded from the board's first exact sums: the work of
// making them cheaper must leave every byte of every scenario as it was.
// Each case runs through what a stream meets: sample times skipped as lost
// packets skip them, a retune that keeps the carriers' phases, and in
// loopback a burst with gaps, a block left from an earlier turn of the
// window and silence where nothing was played. A change meant to alter the
// samples records new fingerprints, and says why.

#include "virtual_board/loopback_buffer.hpp"
#include "virtual_board/packet_format.hpp"
#include "virtual_board/receive_signal.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace virtual_board;
using packet::SampleWidth;
constexpr SampleWidth bits12 = SampleWidth::bits12;
constexpr SampleWidth bits16 = SampleWidth::bits16;

constexpr size_t packetsPerCase = 40;

enum class Source { antenna, loopback };

struct PacketCase
{
    const char* name;
    Source source;
    Scenario scenario;
    double gainDb;
    unsigned channels;
    SampleWidth width;
    uint64_t fingerprint;
};

Scenario carriers(std::vector<Carrier> list, double noiseDbfs)
{
    Scenario scenario;
    scenario.carriers = std::move(list);
    scenario.noiseFloorDbfs = noiseDbfs;
    return scenario;
}

// FNV-1a, 64 bits.
class Fingerprint
{
public:
    void add(const uint8_t* bytes, size_t count)
    {
        for (size_t n = 0; n < count; ++n)
            value = (value ^ bytes[n]) * 0x100000001B3ull;
    }
    uint64_t result() const { return value; }

private:
    uint64_t value = 0xCBF29CE484222325ull;
};

// Side A tuned 250 kHz below the default carrier, side B elsewhere with
// an NCO shift; each retuned a little halfway.
ReceiveChain chainOf(unsigned side, bool retuned, double gainDb)
{
    ReceiveChain chain;
    chain.sampleRateHz = 30.72e6;
    chain.loHz = (side == 0 ? 100e6 : 99.5e6) + (retuned ? 12.5e3 : 0.0);
    chain.ncoShiftHz = side == 0 ? 0.0 : -310e3;
    chain.gainDb = gainDb;
    return chain;
}

// Where the packets begin: a turn of the loopback window in.
constexpr uint64_t origin = LoopbackBuffer::windowSamples;

// What the transmitter played on `side` from `origin` on: a ramp through
// the whole range, stopping short of some packets' ends and leaving out
// stretches; a turn of the window earlier, some of the same blocks held
// something else.
void play(LoopbackBuffer& loopback, unsigned side, SampleWidth width, size_t spp)
{
    const int full = packet::fullScale(width);
    std::vector<packet::Iq> burst(spp * packetsPerCase);
    for (size_t k = 0; k < burst.size(); ++k)
        burst[k] = {int16_t(int(k * 37 + side * 11) % (2 * full + 1) - full),
                    int16_t(full - int(k * 53 + side * 5) % (2 * full + 1))};
    loopback.write(side, 3 * spp, burst.data(), 4 * spp);
    loopback.write(side, origin, burst.data(), 2 * spp + 100 * (side + 1));
    loopback.write(side, origin + 5 * spp + 7, burst.data() + 5 * spp + 7, 20 * spp);
    loopback.write(side, origin + 30 * spp, burst.data() + 30 * spp, 3 * spp + 1);
}

uint64_t fingerprintOf(const PacketCase& c)
{
    const size_t spp = packet::samplesPerChannel(c.width, c.channels);
    ReceiveSignal signals[2];
    LoopbackBuffer loopback;
    for (unsigned side = 0; side < c.channels; ++side) {
        signals[side].configure(c.scenario, 1, chainOf(side, false, c.gainDb), c.width);
        if (c.source == Source::loopback)
            play(loopback, side, c.width, spp);
    }
    std::vector<packet::Iq> scratch[2] = {std::vector<packet::Iq>(spp), std::vector<packet::Iq>(spp)};
    const packet::Iq* channels[2] = {scratch[0].data(), scratch[1].data()};
    const unsigned sides[2] = {0, 1};
    std::vector<uint8_t> packet(packet::packetBytes);
    Fingerprint print;
    uint64_t next = origin;
    for (size_t p = 0; p < packetsPerCase; ++p) {
        if (p == 10)
            next += 3 * spp; // lost on the link
        if (p == 20)
            for (unsigned side = 0; side < c.channels; ++side)
                signals[side].configure(c.scenario, 1, chainOf(side, true, c.gainDb), c.width);
        uint8_t* out = packet.data();
        packet::writeReceiveHeader(out, next, false);
        if (c.source == Source::loopback) {
            loopback.packPayload(sides, c.channels, next, spp, c.width, out + packet::headerBytes);
        } else {
            for (unsigned side = 0; side < c.channels; ++side)
                signals[side].generate(next, spp, scratch[side].data());
            packet::packPayload(channels, c.channels, spp, c.width, out + packet::headerBytes);
        }
        print.add(out, packet::packetBytes);
        next += spp;
    }
    return print.result();
}

TEST(LinkPacketSamples, EveryScenarioMakesTheBytesRecordedForIt)
{
    const Scenario standard; // the default carrier and noise
    const Scenario clipping = carriers({{100.25e6, -2.0}, {99.1e6, -6.0}, {101.3e6, -9.0}}, -40.0);
    const Scenario noiseOnly = carriers({}, -12.0);
    const Scenario many = carriers({{100.25e6, -20.0}, {99.9e6, -30.0}, {100.7e6, -40.0}, {98.2e6, -50.0},
                                    {120e6, -10.0}}, -80.0);
    const Scenario quiet = carriers({}, -200.0);
    const PacketCase cases[] = {
        {"default, start-up gain, 12-bit, 1 ch", Source::antenna, standard, 50, 1, bits12, 0xa64de5e26ca77a0d},
        {"default, start-up gain, 12-bit, 2 ch", Source::antenna, standard, 50, 2, bits12, 0x7f86b600aab6c39c},
        {"default, start-up gain, 16-bit, 1 ch", Source::antenna, standard, 50, 1, bits16, 0xf394e8d0445f0ff4},
        {"default, start-up gain, 16-bit, 2 ch", Source::antenna, standard, 50, 2, bits16, 0xfcd8fe1b27b9a109},
        {"three clipping carriers, 12-bit, 2 ch", Source::antenna, clipping, 0, 2, bits12, 0xafe254cb37d73397},
        {"three clipping carriers, 16-bit, 1 ch", Source::antenna, clipping, 0, 1, bits16, 0x1948e35e35f7043a},
        {"strong noise, 12-bit, 1 ch", Source::antenna, noiseOnly, 6, 1, bits12, 0x4742956a112a8308},
        {"five carriers, one filtered, 12-bit, 2 ch", Source::antenna, many, 20, 2, bits12, 0x62e6f99227d247bf},
        {"nothing at all, 12-bit, 2 ch", Source::antenna, quiet, 0, 2, bits12, 0xa3bf1ce6dad4074a},
        {"loopback, 12-bit, 1 ch", Source::loopback, standard, 0, 1, bits12, 0xd7d643e8a4700936},
        {"loopback, 12-bit, 2 ch", Source::loopback, standard, 0, 2, bits12, 0xbafd212534edfcfd},
        {"loopback, 16-bit, 1 ch", Source::loopback, standard, 0, 1, bits16, 0x1c19450fc5de42e},
        {"loopback, 16-bit, 2 ch", Source::loopback, standard, 0, 2, bits16, 0xc30fe4310aac9c93},
    };
    for (const PacketCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t fingerprint = fingerprintOf(c);
        EXPECT_EQ(fingerprint, c.fingerprint) << std::hex << "0x" << fingerprint;
    }
}

} // namespace
