#pragma once
// The FPGA's sample packet, as it crosses the link in both directions:
// a 16-byte header (8 flag bytes, then the 64-bit sample counter of the
// first sample) and 4080 bytes of samples, channels A and B interleaved
// per sample time when both are enabled.

#include <cstddef>
#include <cstdint>

namespace virtual_board {
namespace packet {

constexpr size_t packetBytes = 4096;
constexpr size_t headerBytes = 16;
constexpr size_t payloadBytes = packetBytes - headerBytes;

enum class SampleWidth { bits12, bits16 };

struct Iq
{
    int16_t i;
    int16_t q;
};

// Largest value a component may take in each width: the receiver clips here.
int16_t fullScale(SampleWidth width);

size_t bytesPerSampleTime(SampleWidth width, unsigned channels);
// Samples of each channel one full packet holds.
size_t samplesPerChannel(SampleWidth width, unsigned channels);

// Receive direction: the board fills header and payload.
void writeReceiveHeader(uint8_t* packet, uint64_t counter, bool transmitDropped);
// channels[c] holds `samples` values of channel c; 12-bit values must lie
// within the 12-bit range.
void packPayload(const Iq* const* channels, unsigned channelCount, size_t samples,
                 SampleWidth width, uint8_t* payload);

// Transmit direction: the host fills them.
struct TransmitHeader
{
    uint64_t counter;
    bool timed;          // byte 0 bit 4 clear: play at `counter`
    size_t payloadBytes; // bytes 1-2; a burst's last packet may be short
};
TransmitHeader readTransmitHeader(const uint8_t* packet);
// Returns the samples per channel decoded from `bytes` payload bytes.
size_t unpackPayload(const uint8_t* payload, size_t bytes, unsigned channelCount,
                     SampleWidth width, Iq* const* channels);

} // namespace packet
} // namespace virtual_board
