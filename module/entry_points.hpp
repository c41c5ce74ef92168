#pragma once
// What the load-time registration hands to UHD: the search for boards and
// the factory that opens one. UHD calls both on the application's thread.

#include <uhd/device.hpp>
#include <uhd/types/device_addr.hpp>

// One B210-style address per board LimeSuite can reach that the hint allows.
uhd::device_addrs_t vozodud_find(const uhd::device_addr_t& hint);

// Opens the board the address names; throws what the construction throws.
uhd::device::sptr vozodud_make(const uhd::device_addr_t& address);
