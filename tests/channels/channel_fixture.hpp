#pragma once
// A device on a virtual board, with the channel paths of its property tree
// and the chip fields behind them at hand.

#include "tests/support/device_fixture.hpp"

#include <LMS7002M_parameters.h>

#include <gmock/gmock.h>

#include <uhd/types/ranges.hpp>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace channel_test {

inline std::string dspPath(uhd::direction_t direction, size_t channel)
{
    return std::string("/mboards/0/") + (direction == uhd::RX_DIRECTION ? "rx" : "tx")
           + "_dsps/" + std::to_string(channel);
}

inline std::string frontendPath(uhd::direction_t direction, size_t channel)
{
    return "/mboards/0/dboards/" + vozodud_impl::dboardSlot(channel) + "/"
           + (direction == uhd::RX_DIRECTION ? "rx" : "tx") + "_frontends/"
           + vozodud_impl::frontendName(channel);
}

inline const char* directionName(uhd::direction_t direction)
{
    return direction == uhd::RX_DIRECTION ? "RX" : "TX";
}

// The start of every range of a meta range, in order.
inline std::vector<double> rangeStarts(const uhd::meta_range_t& ranges)
{
    std::vector<double> starts;
    for (const auto& range : ranges)
        starts.push_back(range.start());
    return starts;
}

inline bool containsNear(const std::vector<double>& values, double wanted, double tolerance)
{
    for (const double value : values)
        if (std::fabs(value - wanted) <= tolerance)
            return true;
    return false;
}

class ChannelFixture : public vozodud_test::DeviceFixture
{
protected:
    template <typename T>
    T read(const std::string& path)
    {
        return tree->access<T>(path).get();
    }
    template <typename T>
    void write(const std::string& path, const T& value)
    {
        tree->access<T>(path).set(value);
    }

    // A register field of the channel's own chip side, as the chip holds it.
    uint16_t field(size_t channel, const LMS7Parameter& parameter)
    {
        return impl->getRFIC(channel)->Get_SPI_Reg_bits(parameter, true);
    }

    double clockGenerator(size_t channel) { return impl->getRFIC(channel)->GetFrequencyCGEN(); }

    void setCommonClock(bool on) { write<bool>("/mboards/0/auto_tick_rate", on); }

    double rate(uhd::direction_t direction, size_t channel)
    {
        return read<double>(dspPath(direction, channel) + "/rate/value");
    }
    void setRate(uhd::direction_t direction, size_t channel, double value)
    {
        write<double>(dspPath(direction, channel) + "/rate/value", value);
    }

    // How many SPI transactions the call made on the board.
    template <typename Call>
    uint64_t spiTransactionsOf(Call&& call)
    {
        const uint64_t before = board().spiTransactions();
        call();
        return board().spiTransactions() - before;
    }

    size_t lastChannel() const { return channelCount() - 1; }
};

} // namespace channel_test
