#include "module/entry_points.hpp"

#include <uhd/utils/static.hpp>

// Runs when UHD loads the module; nothing else of ours runs at load time.
UHD_STATIC_BLOCK(register_vozodud_device)
{
    uhd::device::register_device(&vozodud_find, &vozodud_make, uhd::device::USRP);
}
