// Applications, garbage-collected ones above all, release the device and
// its streamers in any order, sometimes while other threads still stream.
// Whatever the order, nothing touches freed memory (the ASan run checks),
// a streamer whose device is gone works on or reports errors, and the board
// is free again once the last user lets go.

#include "tests/reliability/stream_pumps.hpp"
#include "tests/support/device_fixture.hpp"

#include <gtest/gtest.h>
#include <uhd/stream.hpp>
#include <uhd/usrp/multi_usrp.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vozodud_test;
using namespace reliability_test;
using namespace std::chrono_literals;

class Lifetime : public BoardFixture
{
protected:
    void makeDevice()
    {
        device = uhd::device::make(args(), uhd::device::USRP);
        uhd::stream_args_t streamArgs("fc32", "sc16");
        streamArgs.channels = {0, 1};
        rx = device->get_rx_stream(streamArgs);
        tx = device->get_tx_stream(streamArgs);
        rx->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS);
    }

    // The board is free: a new device opens on it and streams.
    void expectBoardUsableAgain()
    {
        uhd::device::sptr again;
        ASSERT_NO_THROW(again = uhd::device::make(args(), uhd::device::USRP));
        auto stream = again->get_rx_stream(uhd::stream_args_t("fc32", "sc16"));
        stream->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS);
        std::vector<Sample> samples(stream->get_max_num_samps());
        uhd::rx_metadata_t metadata;
        EXPECT_EQ(stream->recv(samples.data(), samples.size(), metadata, 1.0), samples.size());
        EXPECT_EQ(metadata.error_code, uhd::rx_metadata_t::ERROR_CODE_NONE) << metadata.strerror();
    }

    uhd::device::sptr device;
    uhd::rx_streamer::sptr rx;
    uhd::tx_streamer::sptr tx;
};

// Every order of releasing the three, with one receive and one send between
// releases, as an application's last calls would come.
TEST_P(Lifetime, AnyReleaseOrderIsSafe)
{
    enum Holder { deviceHolder, rxHolder, txHolder };
    std::vector<Holder> order{deviceHolder, rxHolder, txHolder};
    do {
        makeDevice();
        std::vector<Sample> samples(rx->get_max_num_samps());
        std::vector<void*> rxBuffers{samples.data(), samples.data()};
        std::vector<const void*> txBuffers{samples.data(), samples.data()};
        for (const Holder holder : order) {
            if (holder == deviceHolder)
                device.reset();
            else if (holder == rxHolder)
                rx.reset();
            else
                tx.reset();
            uhd::rx_metadata_t rxMetadata;
            if (rx)
                rx->recv(rxBuffers, samples.size(), rxMetadata, 0.1);
            uhd::tx_metadata_t txMetadata;
            if (tx)
                tx->send(txBuffers, samples.size(), txMetadata, 0.1);
            uhd::async_metadata_t event;
            if (tx)
                tx->recv_async_msg(event, 0.0);
            if (device)
                device->recv_async_msg(event, 0.0);
        }
        expectBoardUsableAgain();
    } while (std::next_permutation(order.begin(), order.end()));
}

// The device goes while other threads stream on: they keep their streamers,
// which keep working, and the board closes when the last of them lets go.
TEST_P(Lifetime, DeviceReleasedWhileStreamersStream)
{
    makeDevice();
    PumpCounts received, sent;
    {
        ReceivePump receiver(rx);
        TransmitPump transmitter(tx);
        rx.reset();
        tx.reset();
        std::this_thread::sleep_for(50ms);
        device.reset();
        std::this_thread::sleep_for(200ms);
        received = receiver.stop();
        sent = transmitter.stop();
    }
    EXPECT_GT(received.samples, 0u);
    EXPECT_GT(sent.samples, 0u);
    expectBoardUsableAgain();
}

// What Python and GNU Radio do: the streamers come from a multi_usrp, and
// the multi_usrp is collected first.
TEST_P(Lifetime, MultiUsrpCollectedBeforeItsStreamers)
{
    auto usrp = uhd::usrp::multi_usrp::make(args());
    uhd::stream_args_t streamArgs("fc32", "sc16");
    auto stream = usrp->get_rx_stream(streamArgs);
    auto sender = usrp->get_tx_stream(streamArgs);
    stream->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS);
    usrp.reset();

    std::vector<Sample> samples(stream->get_max_num_samps());
    uhd::rx_metadata_t metadata;
    for (int call = 0; call < 20; ++call)
        stream->recv(samples.data(), samples.size(), metadata, 0.1);
    uhd::tx_metadata_t txMetadata;
    txMetadata.end_of_burst = true;
    sender->send(samples.data(), samples.size(), txMetadata, 0.1);
    uhd::async_metadata_t event;
    sender->recv_async_msg(event, 0.05);
    stream->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_STOP_CONTINUOUS);
    stream.reset();
    sender.reset();
    expectBoardUsableAgain();
}

INSTANTIATE_TEST_SUITE_P(Boards, Lifetime,
    testing::Values(BoardKind::oneChip, BoardKind::twoChip), boardKindName);

} // namespace
