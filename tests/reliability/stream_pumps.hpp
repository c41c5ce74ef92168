#pragma once
// Threads that keep a streamer busy the way an application's streaming
// thread does, each holding its own reference to the streamer, and what they
// saw. Stopping one joins it; a pump that outlives its test joins in its
// destructor.

#include <uhd/stream.hpp>
#include <uhd/types/metadata.hpp>

#include <atomic>
#include <complex>
#include <cstdint>
#include <thread>
#include <vector>

namespace reliability_test {

using Sample = std::complex<float>;

struct PumpCounts
{
    uint64_t calls = 0;
    uint64_t samples = 0;
    uint64_t errors = 0; // calls that reported an error (receive) or took nothing (transmit)
};

// Receives continuously on every channel of the streamer.
class ReceivePump
{
public:
    explicit ReceivePump(uhd::rx_streamer::sptr streamer, double timeout = 0.1)
        : worker([this, streamer, timeout] { run(streamer, timeout); })
    {
    }
    ~ReceivePump() { stop(); }

    PumpCounts stop()
    {
        running = false;
        if (worker.joinable())
            worker.join();
        return counts;
    }

private:
    void run(const uhd::rx_streamer::sptr& streamer, double timeout)
    {
        const size_t length = streamer->get_max_num_samps();
        std::vector<std::vector<Sample>> buffers(
            streamer->get_num_channels(), std::vector<Sample>(length));
        std::vector<void*> pointers;
        for (auto& buffer : buffers)
            pointers.push_back(buffer.data());
        uhd::rx_metadata_t metadata;
        while (running) {
            counts.samples += streamer->recv(pointers, length, metadata, timeout);
            ++counts.calls;
            if (metadata.error_code != uhd::rx_metadata_t::ERROR_CODE_NONE)
                ++counts.errors;
        }
    }

    std::atomic<bool> running{true};
    PumpCounts counts;
    std::thread worker;
};

// Sends continuous zero-valued samples on every channel of the streamer.
class TransmitPump
{
public:
    explicit TransmitPump(uhd::tx_streamer::sptr streamer, double timeout = 0.1)
        : worker([this, streamer, timeout] { run(streamer, timeout); })
    {
    }
    ~TransmitPump() { stop(); }

    PumpCounts stop()
    {
        running = false;
        if (worker.joinable())
            worker.join();
        return counts;
    }

private:
    void run(const uhd::tx_streamer::sptr& streamer, double timeout)
    {
        const size_t length = streamer->get_max_num_samps();
        std::vector<Sample> buffer(length);
        std::vector<const void*> pointers(streamer->get_num_channels(), buffer.data());
        uhd::tx_metadata_t metadata;
        while (running) {
            const size_t sent = streamer->send(pointers, length, metadata, timeout);
            counts.samples += sent;
            ++counts.calls;
            if (sent == 0)
                ++counts.errors;
        }
        metadata.end_of_burst = true;
        streamer->send(pointers, 0, metadata, timeout);
    }

    std::atomic<bool> running{true};
    PumpCounts counts;
    std::thread worker;
};

} // namespace reliability_test
