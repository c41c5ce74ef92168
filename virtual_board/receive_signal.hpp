#pragma once
// The virtual antenna as one receiver side delivers it: every carrier moved
// to baseband by the chain's LO and NCO, carriers outside the decimated band
// filtered away, the noise floor added, the gain applied and the result
// clipped at full scale.

#include "virtual_board/packet_format.hpp"
#include "virtual_board/receive_chain.hpp"
#include "virtual_board/virtual_board.hpp"

#include <cstdint>
#include <vector>

namespace virtual_board {

class ReceiveSignal
{
public:
    // Most samples one generate() call computes at once (one packet's worth).
    static constexpr size_t blockSamples = 1360;

    // Cheap when neither the scenario (by its revision) nor the chain nor
    // the width changed since the last call.
    void configure(const Scenario& scenario, unsigned scenarioRevision,
                   const ReceiveChain& chain, packet::SampleWidth width);

    // `count` samples starting at hardware sample time `firstSample`.
    // Each tone's phase follows sample time, so packets the host never
    // received leave no discontinuity behind.
    void generate(uint64_t firstSample, size_t count, packet::Iq* out);

private:
    struct Tone
    {
        double cyclesPerSample;
        double amplitude;
        double phaseCycles; // at nextSample
        // e^(j 2 pi f k) for k in [0, blockSamples): a block is the start
        // phasor times this table, with no dependency from one sample to
        // the next, so the loop vectorises and errors never accumulate.
        // Single precision, as the sums: its error stays far below the
        // rounding to 12 or 16 bits, and twice the values fit a vector.
        std::vector<float> rotationRe, rotationIm;
    };
    // One tone over one block, all the sums read, side by side.
    struct ToneStep
    {
        float startRe, startIm; // the phasor at the block's first sample
        const float* rotationRe;
        const float* rotationIm;
    };

    void advanceTo(uint64_t sample);
    void generateBlock(size_t count, packet::Iq* out);

    std::vector<Tone> tones;
    std::vector<ToneStep> steps; // the block being made
    float noiseSigma = 0; // per component, in LSB
    float limit = 0;
    bool mayClip = true; // some sum can pass full scale
    uint32_t noiseState = 0x9E3779B9u;
    uint64_t nextSample = 0;

    bool configured = false;
    unsigned revision = 0;
    ReceiveChain lastChain;
    packet::SampleWidth lastWidth = packet::SampleWidth::bits12;
};

} // namespace virtual_board
