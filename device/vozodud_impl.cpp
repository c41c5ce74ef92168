#include "device/vozodud_impl.hpp"

#include "device/messages.hpp"

#include <stdexcept>

lime::LMS7002M* vozodud_impl::getRFIC(size_t channel)
{
    const size_t chipIndex = channel / 2;
    if (chipIndex >= rfics.size())
        throw std::out_of_range(vozodud::formatText("Tamrix::getRFIC(%zu) out of range", channel));
    lime::LMS7002M* chip = rfics[chipIndex];
    chip->SetActiveChannel(channel % 2 ? lime::LMS7002M::ChB : lime::LMS7002M::ChA);
    return chip;
}

vozodud_impl::~vozodud_impl()
{
    timedCommands.stop();
    for (size_t channel = 0; channel < channelCount(); ++channel) {
        // A board that stopped answering must not keep the rest from being
        // switched off, nor the connection from being given back.
        try {
            lime::LMS7002M* chip = getRFIC(channel);
            chip->EnableChannel(true, false);
            chip->EnableChannel(false, false);
        } catch (...) {
        }
    }
    // The controllers belong to the connection's LimeSuite device: forget
    // them, then let go of the connection; a streamer still holding it keeps
    // the board open until it goes too.
    rfics.clear();
    connection.reset();
}

std::string vozodud_impl::dboardSlot(size_t channel)
{
    return std::string(1, static_cast<char>('A' + channel / 2));
}

std::string vozodud_impl::frontendName(size_t channel)
{
    return channel % 2 ? "B" : "A";
}
