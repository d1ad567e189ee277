#pragma once
// TESSARO devices for the tests and the benchmark, on the seam below hidapi (see
// hidraw_seam.h): the distribution's libhidapi-hidraw enumerates them and the
// shipped backend opens, reads and locks their hidraw nodes as on a real system.
// Devices are added and removed by the program; each one's path is its node.
// The seam's unit, faults and calls are this double's; only a device's attributes
// are said as hidapi reports them (UTF-16 serial), and turned into the seam's unit.
#include "hiddouble/hidraw_seam.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tessaro::hiddouble {

// A unit's USB attributes as hidapi reports them.
struct DeviceAttributes {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t version = 0;
    std::u16string serial; // empty: the device has none
    std::string port;      // USB port path udev tells for the node ("1-2.3"); empty: none
};
using Faults = hidrawseam::NodeFaults;

// Adds a device and returns its path. A null model stands for any other HID
// device: its feature reports fail. A path may be given to hand on a node.
std::string Plug(const DeviceAttributes& attrs, std::shared_ptr<sim::SimDevice> model, const std::string& path = {});
// Plugs a device right after the next enumeration has taken its list, before the
// caller sees it: a device arriving between a program's first scan and its watch.
void PlugAfterNextEnumeration(const DeviceAttributes& attrs, std::shared_ptr<sim::SimDevice> model);
// Queues an input report (report number first) on each open of the device's node,
// as the kernel does; with the node open nowhere it is lost, as there.
void PushInput(const std::string& path, std::vector<std::uint8_t> report);
// libudev contexts made and node opens through the seam: proof that the program's calls reach it.
inline int InitCalls()
{
    return hidrawseam::Calls();
}

// The rest is the seam's own, as hidraw_seam.h tells.
using hidrawseam::InputDropped;
using hidrawseam::InputWaiting;
using hidrawseam::MonitorsCreated;
using hidrawseam::OpenCount;
using hidrawseam::Reset;
using hidrawseam::SetFaults;
using hidrawseam::SetInputBuffer;
using hidrawseam::SetUdevDelivers;
using hidrawseam::Unplug;

} // namespace tessaro::hiddouble
