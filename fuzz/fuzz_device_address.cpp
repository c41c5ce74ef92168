// Any text as a discovery hint and as the address a device is made from.
// Discovery may refuse a hint with an exception (UHD's device::find logs it
// and goes on; UHD's own separate_device_addr raises some); the conversion
// only with its stoi errors. Every address reported must convert to a
// handle and back to itself.

#include "module/address_conversion.hpp"
#include "module/entry_points.hpp"

#include <uhd/exception.hpp>
#include <uhd/types/device_addr.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    uhd::device_addr_t hint;
    try {
        hint = uhd::device_addr_t(text);
    } catch (const uhd::value_error&) {
        return 0; // UHD's own parser refuses it before the module could see it
    }
    // UHD's separate_device_addr (which discovery uses, as UHD's own b200
    // discovery does) makes one address per index up to the largest index
    // it reads in a key: "serial99999999999" asks it for that many. UHD's
    // limit, not the module's; kept out of reach here by refusing keys with
    // a run of more than three digits anywhere.
    for (const std::string& key : hint.keys()) {
        size_t run = 0;
        for (const char c : key) {
            run = (c >= '0' && c <= '9') ? run + 1 : 0;
            if (run > 3)
                return 0;
        }
    }
    try {
        const lime::ConnectionHandle handle = deviceAddrToHandle(hint);
        // A handle's own address converts back to the same handle.
        const lime::ConnectionHandle again = deviceAddrToHandle(handleToDeviceAddr(handle));
        if (again.serialize() != handle.serialize())
            std::abort();
    } catch (const std::invalid_argument&) {
    } catch (const std::out_of_range&) {
    }

    try {
        for (const auto& found : vozodud_find(hint)) {
            const auto handle = deviceAddrToHandle(found);
            if (handleToDeviceAddr(handle).to_string() != found.to_string())
                std::abort();
        }
    } catch (const std::exception&) {
    }
    return 0;
}
