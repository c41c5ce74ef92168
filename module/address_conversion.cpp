/*
 * Copies the same five fields in both directions and skips whatever is unset. An address built
 * here from a found handle therefore turns back into a handle with the same five values when the
 * board is opened.
 */
#include "module/address_conversion.hpp"

#include <stdexcept>
#include <string>

namespace {

// Base-10 with std::stoi's leniency (leading blanks and a sign accepted,
// trailing text ignored), reported in the same words on every C++ library.
int parseIndex(const std::string& text)
{
    // Only the message is replaced, the exception type stays: "7b" gives 7, "b7" throws
    // invalid_argument.
    try {
        return std::stoi(text);
    } catch (const std::invalid_argument&) {
        throw std::invalid_argument("invalid stoi argument");
    } catch (const std::out_of_range&) {
        throw std::out_of_range("stoi argument out of range");
    }
}

} // namespace

lime::ConnectionHandle deviceAddrToHandle(const uhd::device_addr_t& address)
{
    lime::ConnectionHandle handle; // every field unset: strings empty, index -1
    const auto copyKey = [&address](const char* key, std::string& field) {
        // Indexing a const address throws on a missing key, so its presence is checked first.
        if (address.has_key(key))
            field = address[key];
    };
    copyKey("module", handle.module);
    copyKey("media", handle.media);
    copyKey("name", handle.name);
    copyKey("serial", handle.serial);
    // An explicit "-1" ends up the same as no index.
    if (address.has_key("index"))
        handle.index = parseIndex(address["index"]);
    return handle;
}

uhd::device_addr_t handleToDeviceAddr(const lime::ConnectionHandle& handle)
{
    uhd::device_addr_t address;
    address["type"] = "b200";
    address["product"] = "B210";
    const auto copyField = [&address](const char* key, const std::string& field) {
        if (!field.empty())
            address[key] = field;
    };
    copyField("module", handle.module);
    copyField("media", handle.media);
    copyField("name", handle.name);
    copyField("serial", handle.serial);
    // Index 0 is a real value and is written out; only -1 means unset.
    if (handle.index != -1)
        address["index"] = std::to_string(handle.index);
    return address;
}
