// Arbitrary values written to the writable properties of one device on the
// one-chip virtual board. The input is a series of writes: a byte choosing
// the property, then its value (eight bytes of a double's bits, one byte of
// a flag, or a length byte and that many bytes of text). A write may be
// refused with an exception; nothing may crash, and afterwards every
// numeric property must read back a number.

#include "virtual_board/board.hpp"
#include "virtual_board/virtual_board.hpp"

#include <uhd/device.hpp>
#include <uhd/exception.hpp>
#include <uhd/property_tree.hpp>
#include <uhd/types/time_spec.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Picks both the C++ type a property is accessed with and how its value is read from the input; a
// time takes the same eight bytes as a number.
enum class Kind { number, flag, text, time };

struct Property
{
    std::string path;
    Kind kind;
};

// Lists candidate paths for both directions, channels and sides, then keeps those the tree has, in
// list order. That order gives the input's selector bytes their meaning, so reordering or
// inserting candidates changes what a saved input writes.
std::vector<Property> writableProperties(const uhd::property_tree& tree)
{
    std::vector<Property> candidates{
        {"/mboards/0/tick_rate", Kind::number},
        {"/mboards/0/auto_tick_rate", Kind::flag},
        {"/mboards/0/time/now", Kind::time},
        {"/mboards/0/time/pps", Kind::time},
        {"/mboards/0/clock_source/value", Kind::text},
        {"/mboards/0/time_source/value", Kind::text},
    };
    for (const std::string direction : {"rx", "tx"}) {
        for (const std::string channel : {"0", "1"}) {
            const std::string dsp = "/mboards/0/" + direction + "_dsps/" + channel;
            candidates.push_back({dsp + "/rate/value", Kind::number});
            candidates.push_back({dsp + "/freq/value", Kind::number});
        }
        for (const std::string side : {"A", "B"}) {
            const std::string fe = "/mboards/0/dboards/A/" + direction + "_frontends/" + side;
            for (const std::string leaf : {"/freq/value", "/bandwidth/value", "/gains/PGA/value"})
                candidates.push_back({fe + leaf, Kind::number});
            candidates.push_back({fe + "/antenna/value", Kind::text});
            candidates.push_back({fe + "/dc_offset/enable", Kind::flag});
        }
    }
    std::vector<Property> present;
    for (const auto& property : candidates)
        if (tree.exists(property.path))
            present.push_back(property);
    return present;
}

struct Target
{
    Target()
    {
        auto& board = virtual_board::oneChipBoard();
        // Power comes before the make call, which looks for this board by its serial.
        board.powerOn();
        device = uhd::device::make(
            "module=" + std::string(virtual_board::moduleName) + ",serial=" + board.serial(),
            uhd::device::USRP);
        tree = device->get_tree();
        properties = writableProperties(*tree);
        // The selector byte is reduced modulo this list's size, so an empty list would divide by
        // zero.
        if (properties.empty())
            std::abort();
    }
    uhd::device::sptr device;
    uhd::property_tree::sptr tree;
    std::vector<Property> properties;
};

class Input
{
public:
    Input(const uint8_t* data, size_t size) : data(data), left(size) {}
    bool empty() const { return left == 0; }
    uint8_t byte()
    {
        // An exhausted input yields zeros, so a value cut short still decodes and callers need no
        // length check.
        if (left == 0)
            return 0;
        --left;
        return *data++;
    }
    double number()
    {
        // The first byte becomes the most significant: 3F F0 followed by the end of input is
        // padded with zeros to 1.0, and 7F F0 to infinity. NaNs and infinities are thus reachable.
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = bits << 8 | byte();
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    std::string text()
    {
        std::string value;
        // Testing what is left stops short text at the input's end instead of padding it: length 5
        // with two bytes remaining gives two characters.
        for (size_t length = byte(); length > 0 && left > 0; --length)
            value.push_back(static_cast<char>(byte()));
        return value;
    }

private:
    const uint8_t* data;
    size_t left;
};

void write(uhd::property_tree& tree, const Property& property, Input& input)
{
    switch (property.kind) {
    case Kind::number:
        tree.access<double>(property.path).set(input.number());
        break;
    case Kind::flag:
        // The lowest bit alone decides: 2 writes false, 3 writes true.
        tree.access<bool>(property.path).set(input.byte() & 1);
        break;
    case Kind::text:
        tree.access<std::string>(property.path).set(input.text());
        break;
    case Kind::time:
        tree.access<uhd::time_spec_t>(property.path).set(uhd::time_spec_t(input.number()));
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Built on the first input and kept for the process, so property values carry over from one
    // input to the next and a failure may depend on earlier inputs.
    static Target target;
    Input input(data, size);
    while (!input.empty()) {
        // With 34 properties present, byte 36 selects index 2. Taking this byte also guarantees
        // that each pass shortens the input, so the loop ends.
        const Property& property = target.properties[input.byte() % target.properties.size()];
        try {
            write(*target.tree, property, input);
        } catch (const uhd::exception&) {
        } catch (const std::out_of_range&) {
        }
    }
    // Checked once after the whole series, so a non-finite value that a later write replaces goes
    // unnoticed.
    for (const auto& property : target.properties)
        if (property.kind == Kind::number && !std::isfinite(target.tree->access<double>(property.path).get()))
            std::abort();
    return 0;
}
