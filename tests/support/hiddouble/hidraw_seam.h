#pragma once
// A seam below hidapi: the system's libudev (enumeration, device attributes and
// the monitor) and the hidraw nodes with their ioctls, answered from a description
// of USB units. Linked ahead of libudev and the C library, it lets the shipped
// libhidapi-hidraw and the program's own hidraw code run on simulated units: the
// enumeration, the conversion of the units' texts, the open, the feature reports,
// the input reports and the device lock. Feature reports pass as the kernel's
// hidraw and usbhid pass them: the model gets the bytes a USB device would be
// sent and sends back, the report number included only where the unit numbers
// its reports; a report the unit does not have is stalled (EPIPE). Each open of a node is a socket, so
// reads, writes and polls are the system's own, one report per read; to fstat
// it is a character device, and flock on it excludes the node's other opens.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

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
    // The USB device's name, its port path ("1-2.3"). Empty: one made up from the
    // node's number; "-": udev names none, as where the port is not known.
    std::string port;
    std::uint16_t bus = 0x03; // the HID bus udev tells (USB); hidapi lists only some buses
    // The report descriptor in sysfs. Empty: the TESSARO's own (numbered or not, below).
    std::vector<std::uint8_t> descriptor;
    // Whether the unit numbers its reports, as the TESSARO does: input report 1 with
    // 64 data bytes and feature report 2 with 63, so a feature report is 64 bytes
    // with its number. False: one input and one feature report of 64 bytes without
    // a number, addressed as report 0, which the kernel does not send.
    bool numberedReports = true;
};

// Faults of a node. Open faults strike every open of it: a program's handle, an
// input reader's and a lock's alike, as a refusal of the kernel's would.
struct NodeFaults {
    int openErrno = 0;           // opening the node fails with this errno
    int descriptorSizeErrno = 0; // HIDIOCGRDESCSIZE fails with this errno (a unit pulled as it opens)
    bool vanishOnOpen = false;   // the unit goes away just as its node is opened (an unplug)
    int shortSendAt = 0;         // this set-feature call (1-based) reports shortSendBytes and is lost
    int shortSendBytes = 32;
    int getFeatureAt = 0;      // this get-feature call (1-based) returns getFeatureResult
    int getFeatureResult = -1; // bytes claimed (report number included), or -1
};

// Adds a unit and returns its node path ("/dev/tessaro-seam/hidrawN"). A null model
// answers no feature report. A node path may be given to hand a node on.
std::string Plug(const Unit& unit, std::shared_ptr<sim::SimDevice> model, const std::string& node = {});
void Unplug(const std::string& node);
// Removes every unit, clears the monitors' queued events and pending plugs,
// numbers nodes from 0 again, and makes the monitors deliver again.
void Reset();
void SetFaults(const std::string& node, const NodeFaults& faults);
// Gives a plugged unit new attributes and tells the monitors of a "change".
void Change(const std::string& node, const Unit& unit);
// The monitors' queued events are lost, as when a monitor's socket buffer overran:
// each monitor's next receive fails with ENOBUFS.
void LoseEvents();
// Plugs a unit right after the next enumeration has taken its list, before its
// caller sees it: a unit arriving between a program's first scan and its watch.
void PlugAfterNextEnumeration(const Unit& unit, std::shared_ptr<sim::SimDevice> model);

// Queues an input report on every open of the unit's node, as the kernel does for
// each open file. False: nobody has the node open.
bool PushInput(const std::string& node, const std::string& report);
// Bounds the reports waiting in each open of a node, as the kernel's buffer of a
// hidraw node does (64 reports); reports beyond it are dropped and counted.
void SetInputBuffer(const std::string& node, std::size_t reports);
// Reports dropped, and whether any waits unread, at the node's open that has read
// the most (the input reader's, when one runs beside a program's handle).
int InputDropped(const std::string& node);
bool InputWaiting(const std::string& node);

// Opens of a node for writing since it was plugged.
int OpenCount(const std::string& node);
// Enumerations run (udev_enumerate_scan_devices): proof that hidapi went through the
// seam. They list the nodes sorted by syspath, as udev does.
int Enumerations();
// libudev contexts made and node opens: proof that the program's calls reach the seam.
int Calls();
// Whether the udev monitors tell of units coming and going (false: no daemon).
void SetUdevDelivers(bool delivers);
int MonitorsCreated();

} // namespace tessaro::hidrawseam
