#pragma once
// What the system's hidapi (hidraw) lists for one hidraw node, read from udev as
// its enumeration reads it, and the order its enumeration lists nodes in: a
// hot-plug event then updates the list without enumerating every HID device.
#include "platform/hid_backend.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct udev_device;

namespace tessaro::hid::detail {

enum class NodeRead {
    Listed,     // `entries` holds what the enumeration lists for the node
    NotListed,  // the enumeration skips the node (its bus, or its HID ids incomplete)
    Unreadable, // the node's attributes could not be read whole: enumerate instead
};

// Reads a hidraw udev device's entries: one per usage pair of its report
// descriptor, at least one. The serial's UTF-8 is read under the thread's locale.
NodeRead ReadNodeEntries(udev_device* node, std::vector<HidDeviceInfo>& entries);

// Usage pairs in a report descriptor, as the distribution's hidapi (0.13) counts
// them: each collection, nested ones too, that follows a usage and a usage page.
int UsagePairs(const std::uint8_t* descriptor, std::size_t size);

// udev lists a subsystem's devices sorted by syspath, one path component at a time.
bool SyspathBefore(std::string_view a, std::string_view b);

} // namespace tessaro::hid::detail
