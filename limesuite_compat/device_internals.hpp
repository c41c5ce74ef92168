#pragma once
// Read access to what lime::LMS7_Device keeps to itself: its chip controllers
// and its per-chip streamers. LimeSuite 22.09 exports neither list, and the
// streamer's methods are not exported at all, so the layer reads the objects'
// data members and never calls into lime::Streamer.

#include <lms7_device.h>

#include <vector>

namespace lime {
class Streamer;
}

namespace lime_compat {

struct DeviceInternals : lime::LMS7_Device
{
    static const std::vector<lime::LMS7002M*>& chips(const lime::LMS7_Device& device)
    {
        return device.*(&DeviceInternals::lms_list);
    }
    static const std::vector<lime::Streamer*>& streamers(const lime::LMS7_Device& device)
    {
        return device.*(&DeviceInternals::mStreamers);
    }
};

} // namespace lime_compat
