#pragma once
#include <string>

namespace tessaro::hid {

// The USB port path ("1-2.3": bus, then the hub ports) of the USB device that a
// HID node belongs to; empty when it cannot be told (not USB, no udev, gone).
// A unit keeps its port when it re-enumerates, so the port says where it sits.
std::string UsbPortOfNode(const std::string& devnode);

} // namespace tessaro::hid
