#pragma once
// TESSARO devices for the tests and the benchmark, on the seam below hidapi (see
// hidraw_seam.h): the distribution's libhidapi-hidraw enumerates them and the
// shipped backend opens, reads and locks their hidraw nodes as on a real system.
// Devices are added and removed by the program; each one's path is its node.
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
    int openErrno = 0;         // every open of the node fails with this errno
    bool vanishOnOpen = false; // the node goes away just as it is first opened (an unplug)
};

// Adds a device and returns its path. A null model stands for any other HID
// device: its feature reports fail. A path may be given to hand on a node.
std::string Plug(const DeviceAttributes& attrs, std::shared_ptr<sim::SimDevice> model, const std::string& path = {});
void Unplug(const std::string& path);
// Removes every device, clears faults and counters, and makes the udev monitor deliver again.
void Reset();
void SetFaults(const std::string& path, const Faults& faults);

// Queues an input report (report number first) on each open of the device's node,
// as the kernel does; with the node open nowhere it is lost, as there.
void PushInput(const std::string& path, std::vector<std::uint8_t> report);
// Bounds the reports waiting for a node's reader, as the kernel's buffer of a
// hidraw node does (64 reports); reports pushed beyond it are dropped and counted.
void SetInputBuffer(const std::string& path, std::size_t reports);
int InputDropped(const std::string& path);
// Reports not read yet by the node's most eager reader (see hidraw_seam.h).
bool InputWaiting(const std::string& path);

// Plugs a device right after the next enumeration has taken its list, before the
// caller sees it: a device arriving between a program's first scan and its watch.
void PlugAfterNextEnumeration(const DeviceAttributes& attrs, std::shared_ptr<sim::SimDevice> model);

// Opens of the node for writing (a program's handle) since it was plugged.
int OpenCount(const std::string& path);
// libudev contexts made and node opens through the seam: proof that the program's calls reach it.
int InitCalls();
// Whether the udev monitor tells of devices coming and going (false: no daemon).
void SetUdevDelivers(bool delivers);
int MonitorsCreated();

} // namespace tessaro::hiddouble
