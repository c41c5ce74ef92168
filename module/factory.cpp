/*
 * Passes the full address beside the handle, which carries none of the device arguments.
 */
#include "device/vozodud_impl.hpp"
#include "module/address_conversion.hpp"
#include "module/entry_points.hpp"

#include <memory>

uhd::device::sptr vozodud_make(const uhd::device_addr_t& address)
{
    return std::make_shared<vozodud_impl>(deviceAddrToHandle(address), address);
}
