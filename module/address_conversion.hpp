#pragma once
// UHD names a board with a device address, LimeSuite with a connection
// handle. Discovery and the factory translate between the two here, and only
// here, so both agree on which keys cross over.

#include <ConnectionHandle.h>
#include <uhd/types/device_addr.hpp>

// Takes "module", "media", "name", "serial" and "index"; every other key
// (device arguments, "type", "addr") stays on the UHD side. A malformed
// "index" throws std::invalid_argument or std::out_of_range.
lime::ConnectionHandle deviceAddrToHandle(const uhd::device_addr_t& address);

// The board as UHD sees it: always a B210, plus the handle's fields that are
// set, never its network address.
uhd::device_addr_t handleToDeviceAddr(const lime::ConnectionHandle& handle);
