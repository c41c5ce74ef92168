#include "module/address_conversion.hpp"
#include "module/entry_points.hpp"

#include <ConnectionRegistry.h>

namespace {

// A hint for another device type, or for a network or PCIe resource, is not
// ours to answer.
bool hintExcludesBoards(const uhd::device_addr_t& hint)
{
    if (hint.has_key("type") && hint["type"] != "b200")
        return true;
    for (const auto& address : uhd::separate_device_addr(hint)) {
        if (address.has_key("addr") || address.has_key("resource"))
            return true;
    }
    return false;
}

} // namespace

uhd::device_addrs_t vozodud_find(const uhd::device_addr_t& hint)
{
    uhd::device_addrs_t found;
    if (hintExcludesBoards(hint))
        return found;
    for (const auto& handle : lime::ConnectionRegistry::findConnections(deviceAddrToHandle(hint)))
        found.push_back(handleToDeviceAddr(handle));
    return found;
}
