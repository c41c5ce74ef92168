#pragma once
// The transmit streamer get_tx_stream hands out: one library stream per
// listed channel, started by the first send that carries samples, written
// from the application's buffers ("sc16" as it is, floats made the link's
// samples in the streamer's scratch); transmit events come back through
// recv_async_msg.

#include "limesuite_compat/connection.hpp"
#include "streaming/chip_writer.hpp"
#include "streaming/link_samples.hpp"
#include "streaming/common_burst_start.hpp"
#include "streaming/library_streams.hpp"
#include "streaming/samples_ahead.hpp"

#include <uhd/stream.hpp>

#include <cstddef>
#include <memory>
#include <vector>

class LimeTxStream : public uhd::tx_streamer
{
public:
    LimeTxStream(std::shared_ptr<lime_compat::Connection> connection,
        const uhd::stream_args_t& args);
    ~LimeTxStream() override = default;

    size_t get_num_channels() const override;
    size_t get_max_num_samps() const override;
    size_t send(const buffs_type& buffs, const size_t nsamps_per_buff,
        const uhd::tx_metadata_t& metadata, const double timeout = 0.1) override;
    bool recv_async_msg(uhd::async_metadata_t& metadata, double timeout = 0.1) override;
    // A newer streamer took over a channel: send takes nothing from now on.
    void release() { streams.release(); }

    // The device channels served, in list order: what an event's channel
    // position stands for.
    const std::vector<size_t>& channels() const { return streams.channels(); }

    // Its streams run: what a B210's ATR state follows.
    bool streaming() const { return streams.active(); }

private:
    size_t transmit(const buffs_type& buffs, size_t samples, const uhd::tx_metadata_t& metadata,
        double timeout);
    // An untimed burst on several chips gets their common start, and each
    // later send of it the time its first sample has there. endBurst: where
    // the burst ends is where the next may start.
    void startTogether(lime_compat::StreamMetadata& libraryMetadata);
    void endBurst();
    // Moves every channel on towards `samples`, a few packets at a time.
    void writeInTurns(const buffs_type& buffs, size_t samples,
        const lime_compat::StreamMetadata& libraryMetadata, double timeout);
    // The same over several chips: each chip's writer takes its channels'
    // samples, as many as it has room for.
    void queueOnChips(const buffs_type& buffs, size_t samples,
        const lime_compat::StreamMetadata& libraryMetadata, double timeout);
    // An empty end of burst for the chips whose channels had every sample.
    void closeOnChips(size_t samples, const lime_compat::StreamMetadata& libraryMetadata);
    int writeChannel(size_t index, const void* buffer, size_t samples, long milliseconds,
        const lime_compat::StreamMetadata& libraryMetadata);
    bool pollEvent(uhd::async_metadata_t& metadata, double timeout);
    void report(const lime_compat::StreamMetadata& status, size_t position,
        uhd::async_metadata_t& metadata);

    vozodud::LibraryStreams streams;
    // Positions in the channel list, each chip's side A before its side B:
    // the order in which the connection pairs a burst's first packets.
    std::vector<size_t> writeOrder;
    vozodud::LinkScratch scratch;
    vozodud::SamplesAhead ahead;
    vozodud::CommonBurstStart commonStart;
    const vozodud::ChipWriter::Convert toLibrary;
    // When its channels are on more than one chip, each with its own
    // thread: per chip, the positions of its channels in the list (side A
    // first), which stand together, and their writer.
    std::vector<std::vector<size_t>> chipChannels;
    std::vector<const void*> chipBuffers;
    // A send with samples began a burst whose end has not been sent.
    bool burstOpen = false;
    // Where recv_async_msg's next pass over the streams begins.
    size_t nextPosition = 0;
    // Last, so that they finish their writes before the streams close.
    std::vector<std::unique_ptr<vozodud::ChipWriter>> chipWriters;
};
