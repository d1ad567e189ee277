#pragma once
// A stand-in for the system's hidapi and libudev, linked or preloaded in their
// place, so the shipped HID backend can be driven without hardware. Devices are
// added and removed by the program; each one's path is a FIFO into which its
// input reports are written one at a time, so code that reads the node itself
// sees one report per read, as from a hidraw node.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessaro::sim {
class SimDevice;
}

namespace tessaro::hiddouble {

struct DeviceAttributes {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t version = 0;
    std::u16string serial; // empty: the device has none
    std::string port;      // USB port path udev tells for the node ("1-2.3"); empty: none
};

// Faults of one device, injected below the backend.
struct Faults {
    int shortSendAt = 0;       // this set-feature call (1-based) reports shortSendBytes and is lost
    int shortSendBytes = 32;
    int getFeatureAt = 0;      // this get-feature call (1-based) returns getFeatureResult
    int getFeatureResult = -1; // bytes claimed (report number included), or -1
    int openErrno = 0;         // opening fails with this errno
    bool vanishOnOpen = false; // the node goes away just as it is opened (an unplug)
};

// Adds a device and returns its path. A null model stands for any other HID
// device: its feature reports fail. A path may be given to hand on a node.
std::string Plug(const DeviceAttributes& attrs, std::shared_ptr<sim::SimDevice> model, const std::string& path = {});
void Unplug(const std::string& path);
// Removes every device, clears faults and counters, and makes the udev monitor deliver again.
void Reset();
void SetFaults(const std::string& path, const Faults& faults);

// Queues an input report (report number first) for the device's node.
void PushInput(const std::string& path, std::vector<std::uint8_t> report);
// Bounds the reports waiting for a node's reader, as the kernel's buffer of a
// hidraw node does (64 reports); reports pushed beyond it are dropped and counted.
void SetInputBuffer(const std::string& path, std::size_t reports);
int InputDropped(const std::string& path);
// Reports queued or written but not read yet.
bool InputWaiting(const std::string& path);

// Plugs a device right after the next enumeration has taken its list, before the
// caller sees it: a device arriving between a program's first scan and its watch.
void PlugAfterNextEnumeration(const DeviceAttributes& attrs, std::shared_ptr<sim::SimDevice> model);

// hid_open_path calls for a path since it was plugged.
int OpenCount(const std::string& path);
// hid_init calls that reached the double: proof that it stands in for hidapi.
int InitCalls();
// Whether the udev monitor tells of devices coming and going (false: no daemon).
void SetUdevDelivers(bool delivers);
int MonitorsCreated();

} // namespace tessaro::hiddouble
