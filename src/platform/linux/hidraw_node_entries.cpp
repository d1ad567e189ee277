#include "platform/linux/hidraw_node_entries.h"
#include "platform/hidapi_common.h"

#include <libudev.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace tessaro::hid::detail {
namespace {

// The buses hidapi lists; nodes on any other (virtual ones) it leaves out.
constexpr unsigned kBusUsb = 0x03;
constexpr unsigned kBusBluetooth = 0x05;
constexpr unsigned kBusI2c = 0x18;
constexpr unsigned kBusSpi = 0x1C;
// The kernel's largest report descriptor, and all of a uevent file hidapi reads.
constexpr std::size_t kMaxDescriptor = 4096;
constexpr std::size_t kMaxUevent = 1023;

struct HidIds {
    unsigned bus = 0;
    unsigned short vendor = 0;
    unsigned short product = 0;
    std::string serial;
    bool hasId = false, hasName = false, hasSerial = false;
};

HidIds ParseUevent(const char* uevent)
{
    HidIds ids;
    std::string text(uevent, strnlen(uevent, kMaxUevent));
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "HID_ID") {
            unsigned bus = 0;
            unsigned short vendor = 0, product = 0;
            if (std::sscanf(value.c_str(), "%x:%hx:%hx", &bus, &vendor, &product) == 3) {
                ids.bus = bus;
                ids.vendor = vendor;
                ids.product = product;
                ids.hasId = true;
            }
        } else if (key == "HID_NAME") {
            ids.hasName = true;
        } else if (key == "HID_UNIQ") {
            ids.serial = value;
            ids.hasSerial = true;
        }
    }
    return ids;
}

// Text that does not convert under the locale is an empty serial, as hidapi makes it.
std::u16string SerialText(const std::string& utf8)
{
    const std::size_t length = std::mbstowcs(nullptr, utf8.c_str(), 0);
    if (length == static_cast<std::size_t>(-1))
        return {};
    std::wstring wide(length, L'\0');
    std::mbstowcs(wide.data(), utf8.c_str(), length + 1);
    return FromWide(wide.c_str());
}

// -1: the descriptor could not be read; hidapi then lists the node once.
int ReadDescriptor(const std::string& syspath, std::vector<std::uint8_t>& bytes)
{
    const std::string path = syspath + "/device/report_descriptor";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    bytes.resize(kMaxDescriptor);
    const ssize_t n = read(fd, bytes.data(), bytes.size());
    close(fd);
    if (n < 0)
        return -1;
    bytes.resize(static_cast<std::size_t>(n));
    return static_cast<int>(n);
}

// An item's data and header length; false for a long item cut off at the end.
bool ItemSize(const std::uint8_t* d, std::size_t size, std::size_t pos, std::size_t& data, std::size_t& header)
{
    if ((d[pos] & 0xF0) == 0xF0) {
        if (pos + 1 >= size)
            return false;
        data = d[pos + 1];
        header = 3;
        return true;
    }
    const unsigned code = d[pos] & 0x3;
    data = code == 3 ? 4 : code;
    header = 1;
    return true;
}

} // namespace

int UsagePairs(const std::uint8_t* d, std::size_t size)
{
    int pairs = 0;
    bool pageFound = false; // a usage page is global: it holds past every collection
    bool usageFound = false;
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t data = 0, header = 0;
        if (!ItemSize(d, size, pos, data, header))
            return pairs;
        switch (d[pos] & 0xFC) {
        case 0x04: // Usage Page
            pageFound = true;
            break;
        case 0x08: // Usage; four bytes carry a usage page of their own
            usageFound = true;
            if (data == 4)
                pageFound = true;
            break;
        case 0xA0: // Collection, at any depth: hidapi 0.13 counts nested ones too
            if (usageFound && pageFound) {
                ++pairs;
                usageFound = false;
            }
            break;
        default: break;
        }
        pos += data + header;
    }
    // A descriptor without any top-level collection still names one usage.
    if (pairs == 0 && usageFound && pageFound)
        pairs = 1;
    return pairs;
}

NodeRead ReadNodeEntries(udev_device* node, std::vector<HidDeviceInfo>& entries)
{
    entries.clear();
    const char* syspath = udev_device_get_syspath(node);
    const char* devnode = udev_device_get_devnode(node);
    if (!syspath || !devnode)
        return NodeRead::Unreadable;
    // Parents belong to the node: they are not unreferenced on their own.
    udev_device* hid = udev_device_get_parent_with_subsystem_devtype(node, "hid", nullptr);
    const char* uevent = hid ? udev_device_get_sysattr_value(hid, "uevent") : nullptr;
    if (!uevent)
        return NodeRead::Unreadable;
    const HidIds ids = ParseUevent(uevent);
    if (!ids.hasId || !ids.hasName || !ids.hasSerial)
        return NodeRead::NotListed;
    if (ids.bus != kBusUsb && ids.bus != kBusBluetooth && ids.bus != kBusI2c && ids.bus != kBusSpi)
        return NodeRead::NotListed;

    HidDeviceInfo info;
    info.path = devnode;
    info.vendorId = ids.vendor;
    info.productId = ids.product;
    info.serial = SerialText(ids.serial);
    if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(node, "usb", "usb_device")) {
        if (ids.bus == kBusUsb)
            if (const char* bcd = udev_device_get_sysattr_value(usb, "bcdDevice"))
                info.version = static_cast<std::uint16_t>(std::strtol(bcd, nullptr, 16));
        if (const char* name = udev_device_get_sysname(usb))
            info.port = name;
    }
    std::vector<std::uint8_t> descriptor;
    int count = 1;
    if (ReadDescriptor(syspath, descriptor) >= 0)
        count = std::max(1, UsagePairs(descriptor.data(), descriptor.size()));
    entries.assign(static_cast<std::size_t>(count), info);
    return NodeRead::Listed;
}

bool SyspathBefore(std::string_view a, std::string_view b)
{
    for (;;) {
        while (!a.empty() && a.front() == '/')
            a.remove_prefix(1);
        while (!b.empty() && b.front() == '/')
            b.remove_prefix(1);
        if (a.empty() || b.empty())
            return a.empty() && !b.empty();
        const std::string_view ca = a.substr(0, a.find('/'));
        const std::string_view cb = b.substr(0, b.find('/'));
        if (ca != cb)
            return ca < cb;
        a.remove_prefix(ca.size());
        b.remove_prefix(cb.size());
    }
}

} // namespace tessaro::hid::detail
