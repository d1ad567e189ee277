// Preloaded into Wine ahead of the hidraw seam: serves simulated TESSARO units on
// the seam to Wine's HID bus, so that Windows programs reach them through SetupApi
// and HidD_*. The units are plugged in the process that first lists udev devices
// (the one of Wine's device services that runs the HID bus), read from
// TESSARO_WINE_UNITS: units separated by '|', each a serial followed by options
// (",unplug=N": the unit is pulled on its Nth frame; ",refuse=C": command byte C
// (hex) is answered with an illegal-value status; ",flash=PATH": the unit's flash
// is written to PATH at the start and after every Set Mode and Write Flash;
// ",echo": every frame received comes back whole as input report 1; ",plugon=PATH":
// the unit is plugged while the file PATH exists, not from the start). With
// TESSARO_WINE_TRACE set, each device service appends what it served to that file,
// for a test to show when a unit never came.
#include "hiddouble/hidraw_seam.h"
#include "sim/tessaro_model.h"

#include <libudev.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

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

void Trace(const std::string& line)
{
    const char* path = std::getenv("TESSARO_WINE_TRACE");
    if (path == nullptr || *path == '\0')
        return;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch()) %
                       std::chrono::hours(1);
    const std::string text = std::to_string(since.count()) + " ms pid " + std::to_string(::getpid()) + ": " + line +
                             "\n";
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    // One write per line: the services of a prefix append to the same file.
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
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
    std::string flashFile, plugOn;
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
        else if (key == "plugon")
            plugOn = value;
    }
    // The node is known only once plugged; the frame handler runs later.
    auto node = std::make_shared<std::string>();
    m->onFrame = [m, node, unplugAt, echo, flashFile](const std::array<std::uint8_t, 64>& frame) {
        if (echo)
            tessaro::hidrawseam::PushInput(*node, '\x01' + std::string(frame.begin(), frame.end()));
        if (!flashFile.empty() && (frame[2] == kSetMode || frame[2] == kWriteFlash))
            WriteFile(flashFile, m->Flash());
        if (unplugAt > 0 && static_cast<int>(m->frames.size()) == unplugAt) {
            m->unplugAfterFrame = unplugAt;
            tessaro::hidrawseam::Unplug(*node);
        }
    };
    if (!flashFile.empty())
        WriteFile(flashFile, m->Flash());
    if (plugOn.empty()) {
        *node = tessaro::hidrawseam::Plug(unit, model);
        Trace("plugged " + unit.serial + " as " + *node);
        return;
    }
    Trace(unit.serial + " follows " + plugOn);
    // Follows the file for the life of the device service, which ends with the
    // test's Wine server.
    std::thread([unit, model, node, plugOn] {
        for (bool plugged = false;; std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            const bool wanted = ::access(plugOn.c_str(), F_OK) == 0;
            if (wanted && !plugged) {
                *node = tessaro::hidrawseam::Plug(unit, model, *node);
                Trace("plugged " + unit.serial + " as " + *node);
            } else if (!wanted && plugged) {
                tessaro::hidrawseam::Unplug(*node);
                Trace("pulled " + unit.serial);
            }
            plugged = wanted;
        }
    }).detach();
}

void ServeUnits()
{
    const char* units = std::getenv("TESSARO_WINE_UNITS");
    if (units == nullptr || !InDeviceService())
        return;
    Trace("serving units on Wine's HID bus");
    for (const auto& u : Split(units, '|'))
        PlugUnit(u);
}

} // namespace

extern "C" {

int udev_enumerate_scan_devices(struct udev_enumerate* e)
{
    static std::once_flag once;
    std::call_once(once, ServeUnits);
    static const auto next = reinterpret_cast<int (*)(struct udev_enumerate*)>(
        dlsym(RTLD_NEXT, "udev_enumerate_scan_devices"));
    return next(e);
}

} // extern "C"
