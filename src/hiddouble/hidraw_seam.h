#pragma once
// A seam below hidapi: the system's libudev (enumeration, device attributes and
// the monitor) and the hidraw nodes with their ioctls, answered from a description
// of USB units. Linked ahead of libudev and the C library, it lets the shipped
// libhidapi-hidraw itself run on simulated units: its enumeration, its conversion
// of the units' texts and its open. Nodes are sockets, so reads, writes and polls
// are the system's own.
#include <cstdint>
#include <memory>
#include <string>

namespace tessaro::sim {
class SimDevice;
}

namespace tessaro::hidrawseam {

struct Unit {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t bcdDevice = 0;
    std::string serial; // the USB parent's "serial" attribute: UTF-8 bytes as the kernel gives them
    bool hasSerial = true;
    std::string manufacturer = "Seam";
    std::string product = "Seam unit";
};

struct NodeFaults {
    int openErrno = 0;           // opening the node fails with this errno
    int descriptorSizeErrno = 0; // HIDIOCGRDESCSIZE fails with this errno (a unit pulled as it opens)
};

// Adds a unit and returns its node path. A null model answers no feature report.
std::string Plug(const Unit& unit, std::shared_ptr<sim::SimDevice> model);
void Unplug(const std::string& node);
// Removes every unit and clears the monitors' queued events.
void Reset();
void SetFaults(const std::string& node, const NodeFaults& faults);
// Queues an input report on the unit's node.
bool PushInput(const std::string& node, const std::string& report);
// Enumerations run (udev_enumerate_scan_devices): proof that hidapi went through the seam.
int Enumerations();

} // namespace tessaro::hidrawseam
