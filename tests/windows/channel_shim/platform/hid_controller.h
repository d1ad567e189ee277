#pragma once
// Stands in for the controller's header where the Windows tests build the device
// channel: the controller needs Qt, which the Windows build has not. The tests
// bind every channel to an open handle, so the designated device stays unset and
// no member below is ever called.
#include "platform/hid_backend.h"

#include <memory>

namespace tessaro::hid {

class HidDevice {
public:
    bool SetFeature(const std::uint8_t*, std::size_t) { return false; }
    bool GetFeature(std::uint8_t*, std::size_t) { return false; }
};
using HidDevicePtr = std::shared_ptr<HidDevice>;

} // namespace tessaro::hid
