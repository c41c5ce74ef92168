// What the front-panel GPIO pins read back, as on a B210 with nothing wired
// to them: a pin set as output reads what it drives, an input reads 0. A
// pin drives OUT, or under automatic transmit/receive control the ATR value
// of the radio's state, which follows channel 0's streaming.

#include "device/vozodud_impl.hpp"
#include "streaming/lime_rx_stream.hpp"
#include "streaming/lime_tx_stream.hpp"
#include "streaming/streamer_registry.hpp"

#include <uhd/property_tree.hpp>

namespace {

const uhd::fs_path gpioPath = "/mboards/0/gpio/FP0";

// UHD hands a B210's CTRL and DDR bits over as names; "GPIO" puts the pin's
// control register bit to 1, which the B210's gateware reads as ATR control.
uint32_t bitsNamed(const std::vector<std::string>& pins, const char* name)
{
    uint32_t bits = 0;
    for (size_t pin = 0; pin < pins.size() && pin < 32; ++pin)
        if (pins[pin] == name)
            bits |= uint32_t{1} << pin;
    return bits;
}

} // namespace

const char* vozodud_impl::radioState()
{
    std::lock_guard<std::recursive_mutex> lock(*deviceLock);
    const auto rx = vozodud::registeredStreamer(rxStreamers, 0);
    const auto tx = vozodud::registeredStreamer(txStreamers, 0);
    const bool receiving = rx && rx->streaming();
    const bool transmitting = tx && tx->streaming();
    if (receiving && transmitting)
        return "ATR_XX";
    if (receiving)
        return "ATR_RX";
    return transmitting ? "ATR_TX" : "ATR_0X";
}

uint32_t vozodud_impl::getGpioReadback()
{
    const uint32_t atrControlled = bitsNamed(_tree->access<std::vector<std::string>>(gpioPath / "CTRL").get(), "GPIO");
    const uint32_t outputs = bitsNamed(_tree->access<std::vector<std::string>>(gpioPath / "DDR").get(), "OUTPUT");
    const uint32_t manual = _tree->access<uint32_t>(gpioPath / "OUT").get();
    const uint32_t automatic = _tree->access<uint32_t>(gpioPath / radioState()).get();
    return outputs & ((atrControlled & automatic) | (~atrControlled & manual));
}
