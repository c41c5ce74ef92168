// An application that keeps its device and streamers in globals, as many
// C++ applications do, and leaves through the end of main or std::exit
// while its streams run. Its globals are destroyed after every static of
// the module UHD loaded for it, so the module must still be whole then.
//
//   exit_with_live_device <device args> return|exit

#include <uhd/stream.hpp>
#include <uhd/usrp/multi_usrp.hpp>

#include <complex>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

uhd::usrp::multi_usrp::sptr usrp;
uhd::rx_streamer::sptr receiver;
uhd::tx_streamer::sptr transmitter;

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <device args> return|exit\n", argv[0]);
        return 2;
    }
    const std::string leaving = argv[2];
    usrp = uhd::usrp::multi_usrp::make(std::string(argv[1]));
    uhd::stream_args_t streamArgs("fc32", "sc16");
    for (size_t channel = 0; channel < usrp->get_rx_num_channels(); channel++)
        streamArgs.channels.push_back(channel);
    receiver = usrp->get_rx_stream(streamArgs);
    transmitter = usrp->get_tx_stream(streamArgs);

    receiver->issue_stream_cmd(uhd::stream_cmd_t::STREAM_MODE_START_CONTINUOUS);
    const size_t count = receiver->get_max_num_samps();
    std::vector<std::vector<std::complex<float>>> buffers(
        streamArgs.channels.size(), std::vector<std::complex<float>>(count));
    std::vector<void*> pointers;
    for (auto& buffer : buffers)
        pointers.push_back(buffer.data());
    uhd::rx_metadata_t received;
    const size_t got = receiver->recv(pointers, count, received, 1.0);
    uhd::tx_metadata_t sent;
    sent.start_of_burst = true;
    transmitter->send(pointers, count, sent, 1.0);
    std::printf("received %zu samples; leaving by %s with the streams running\n", got,
                leaving.c_str());
    std::fflush(stdout);
    if (leaving == "exit")
        std::exit(0);
    return 0;
}
