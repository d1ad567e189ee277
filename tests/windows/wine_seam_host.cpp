// Preloaded into Wine ahead of the hidraw seam: serves simulated TESSARO units on
// the seam to Wine's HID bus, so that Windows programs reach them through SetupApi
// and HidD_*. The units are plugged in the process that first lists udev devices
// (the one of Wine's device services that runs the HID bus), read from
// TESSARO_WINE_UNITS: units separated by '|', each a serial followed by options
// (",unplug=N": the unit is pulled on its Nth frame; ",refuse=C": command byte C
// (hex) is answered with an illegal-value status; ",flash=PATH": the unit's flash
// is written to PATH at the start and after every Set Mode and Write Flash;
// ",echo": every frame received comes back as an input report).
#include "hiddouble/hidraw_seam.h"
#include "sim/tessaro_model.h"

#include <libudev.h>
#include <linux/hidraw.h>

#include <dlfcn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cstdarg>
#include <map>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint8_t kSetMode = 0xF0;
constexpr std::uint8_t kWriteFlash = 0xF9;

bool InDeviceService()
{
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return cmdline.find("winedevice.exe") != std::string::npos;
}

std::vector<std::string> Split(const std::string& text, char sep)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, sep);)
        if (!part.empty())
            parts.push_back(part);
    return parts;
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    const std::string partial = path + ".partial";
    std::ofstream(partial, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    std::rename(partial.c_str(), path.c_str());
}

void PlugUnit(const std::string& description)
{
    const auto fields = Split(description, ',');
    tessaro::hidrawseam::Unit unit;
    unit.vendorId = 0x16C0;
    unit.productId = 0x2AA5;
    unit.bcdDevice = 0x4320;
    unit.serial = fields.at(0);
    unit.manufacturer = "Wine seam";
    unit.product = "TESSARO";
    auto model = std::make_shared<tessaro::sim::TessaroModel>();
    auto* m = model.get();
    int unplugAt = -1;
    bool echo = false;
    std::string flashFile;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const auto eq = fields[i].find('=');
        const std::string key = fields[i].substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : fields[i].substr(eq + 1);
        if (key == "unplug")
            unplugAt = std::atoi(value.c_str());
        else if (key == "refuse")
            m->faults.push_back({static_cast<int>(std::strtol(value.c_str(), nullptr, 16)), -1,
                                 tessaro::sim::AnswerFault::Kind::Status, tessaro::sim::kIllegalValue, 0});
        else if (key == "flash")
            flashFile = value;
        else if (key == "echo")
            echo = true;
    }
    // The node is known only once plugged; the frame handler runs later.
    auto node = std::make_shared<std::string>();
    m->onFrame = [m, node, unplugAt, echo, flashFile](const std::array<std::uint8_t, 64>& frame) {
        if (echo)
            tessaro::hidrawseam::PushInput(*node, std::string(frame.begin(), frame.end()));
        if (!flashFile.empty() && (frame[2] == kSetMode || frame[2] == kWriteFlash))
            WriteFile(flashFile, m->Flash());
        if (unplugAt > 0 && static_cast<int>(m->frames.size()) == unplugAt) {
            m->unplugAfterFrame = unplugAt;
            tessaro::hidrawseam::Unplug(*node);
        }
    };
    if (!flashFile.empty())
        WriteFile(flashFile, m->Flash());
    *node = tessaro::hidrawseam::Plug(unit, model);
}

void ServeUnits()
{
    const char* units = std::getenv("TESSARO_WINE_UNITS");
    if (units == nullptr || !InDeviceService())
        return;
    for (const auto& u : Split(units, '|'))
        PlugUnit(u);
}

} // namespace

extern "C" {

// What libudev and the kernel do that the seam leaves out, and Wine's HID bus relies on:

// Wine's bus keeps a reference to each device it adds while the enumeration
// drops its own: without a count, the second drop would free the device.
std::mutex refMutex;
std::map<struct udev_device*, int> extraRefs;

struct udev_device* udev_device_ref(struct udev_device* d)
{
    std::lock_guard lock(refMutex);
    if (d != nullptr)
        ++extraRefs[d];
    return d;
}

struct udev_device* udev_device_unref(struct udev_device* d)
{
    using Fn = struct udev_device* (*)(struct udev_device*);
    static const auto next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "udev_device_unref"));
    {
        std::lock_guard lock(refMutex);
        if (auto it = extraRefs.find(d); it != extraRefs.end()) {
            if (--it->second == 0)
                extraRefs.erase(it);
            return nullptr;
        }
    }
    return next(d);
}

// A USB device's and interface's uevent carry "PRODUCT=vid/pid/release", from
// which the bus takes the release number.
const char* udev_device_get_sysattr_value(struct udev_device* d, const char* name)
{
    using Fn = const char* (*)(struct udev_device*, const char*);
    static const auto next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "udev_device_get_sysattr_value"));
    const char* value = next(d, name);
    if (value != nullptr || name == nullptr || std::string(name) != "uevent")
        return value;
    const char* vendor = next(d, "idVendor");
    const char* product = next(d, "idProduct");
    const char* release = next(d, "bcdDevice");
    if (!vendor || !product || !release)
        return nullptr;
    static std::mutex mutex;
    static std::map<struct udev_device*, std::string> texts;
    std::lock_guard lock(mutex);
    auto& text = texts[d];
    // The kernel writes these numbers in hex without leading zeros.
    char hex[64];
    std::snprintf(hex, sizeof hex, "%lx/%lx/%lx", std::strtol(vendor, nullptr, 16), std::strtol(product, nullptr, 16),
                  std::strtol(release, nullptr, 16));
    text = std::string("DEVTYPE=usb_device\nPRODUCT=") + hex + "\n";
    return text.c_str();
}

// The nearest USB parent, when the caller names no type: the seam knows the
// device and the interface by type only; both carry the same PRODUCT line.
struct udev_device* udev_device_get_parent_with_subsystem_devtype(struct udev_device* d, const char* subsystem,
                                                                  const char* devtype)
{
    using Fn = struct udev_device* (*)(struct udev_device*, const char*, const char*);
    static const auto next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "udev_device_get_parent_with_subsystem_devtype"));
    if (devtype == nullptr && subsystem != nullptr && std::string(subsystem) == "usb")
        return next(d, subsystem, "usb_device");
    return next(d, subsystem, devtype);
}

// A feature report numbered 0 is one of a device without numbered reports: the
// number is not sent, and a report read comes back behind it.
int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    using Fn = int (*)(int, unsigned long, void*);
    static const auto next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "ioctl"));
    const unsigned long type = request & ~(static_cast<unsigned long>(_IOC_SIZEMASK) << _IOC_SIZESHIFT);
    const bool feature = type == (HIDIOCSFEATURE(0) & ~(static_cast<unsigned long>(_IOC_SIZEMASK) << _IOC_SIZESHIFT)) ||
                         type == (HIDIOCGFEATURE(0) & ~(static_cast<unsigned long>(_IOC_SIZEMASK) << _IOC_SIZESHIFT));
    // The seam's nodes are sockets, whatever the seam's own fstat tells: ask the C library.
    using StatFn = int (*)(int, struct stat*);
    static const auto realFstat = reinterpret_cast<StatFn>(dlsym(dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD), "fstat"));
    struct stat st{};
    const unsigned size = _IOC_SIZE(request);
    auto* buf = static_cast<std::uint8_t*>(arg);
    if (!feature || size < 2 || buf == nullptr || buf[0] != 0 || realFstat == nullptr || realFstat(fd, &st) != 0 ||
        !S_ISSOCK(st.st_mode))
        return next(fd, request, arg);
    const unsigned long shorter = type | (static_cast<unsigned long>(size - 1) << _IOC_SIZESHIFT);
    const int n = next(fd, shorter, buf + 1);
    return n < 0 ? n : n + 1;
}

int udev_enumerate_scan_devices(struct udev_enumerate* e)
{
    static std::once_flag once;
    std::call_once(once, ServeUnits);
    static const auto next = reinterpret_cast<int (*)(struct udev_enumerate*)>(
        dlsym(RTLD_NEXT, "udev_enumerate_scan_devices"));
    return next(e);
}

} // extern "C"
