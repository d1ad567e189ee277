/*
 * Simulates hidraw devices for code that finds them through libudev and opens them by path. Plug
 * creates a Node with a device path and a real folder; the udev functions list and describe it,
 * and NodeOwner answers opens and ioctls on it. Each open gets one end of a socket pair, PushInput
 * sends reports into the other ends, and feature requests go to the node's model. Everything
 * shares one State under one mutex, which functions ending in Locked expect to be held already.
 */
#include "hiddouble/hidraw_seam.h"

#include "hiddouble/hidraw_node.h"
#include "hiddouble/udev_monitors.h"
#include "sim/sim_device.h"

#include <libudev.h>
#include <linux/hidraw.h>
#include <linux/input.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace tessaro::hidrawseam {
namespace {

constexpr std::string_view kNodePrefix = "/dev/tessaro-seam-hidraw";

// A vendor-defined collection with 64-byte input and feature reports.
const std::vector<std::uint8_t> kDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00,
                                               0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01,
                                               0x81, 0x02, 0x09, 0x01, 0xB1, 0x02, 0xC0};

// Shared by the State's list, open descriptors and udev_device objects, so it can outlive its
// unplugging; `attached` then tells that the device is gone.
struct Node {
    std::string path;
    std::string syspath; // a real folder: hidapi reads device/report_descriptor below it
    int number = 0;
    Unit unit;
    std::shared_ptr<sim::SimDevice> model;
    NodeFaults faults;
    bool attached = true;
    // One for each successful open, kept until the node is unplugged even if the program closes
    // its own end earlier.
    std::vector<int> peers; // the far ends of the sockets handed out for this node
};

using udevdouble::Event;
using udevdouble::Monitor;

struct State {
    std::mutex mutex;
    // Temporary parent of the node folders, made when a Plug finds it empty and removed with the
    // last node.
    std::string dir;
    // Only ever grows, through Reset too, so the path of an unplugged node is not given to a later
    // one.
    int next = 0;
    int enumerations = 0;
    std::vector<std::shared_ptr<Node>> nodes;
    udevdouble::Monitors monitors;
};

void InstallNodeOwner();

// The first use also installs the node owner, so opens are intercepted only after some call has
// come through here. The State is never freed, which lets calls made late at exit still use it.
State& Global()
{
    static State* state = [] {
        auto* s = new State;
        InstallNodeOwner();
        return s;
    }();
    return *state;
}

// Takes either the device path or the sysfs folder. Unplugged nodes have left the list and are not
// found.
std::shared_ptr<Node> FindLocked(State& s, std::string_view path)
{
    for (const auto& n : s.nodes)
        if (n->path == path || n->syspath == path)
            return n;
    return nullptr;
}

void AnnounceLocked(State& s, const char* action, const std::string& node)
{
    s.monitors.Announce(action, node);
}

void UnplugLocked(State& s, const std::shared_ptr<Node>& n)
{
    // Descriptors still open keep the Node alive; from here on their ioctls fail with ENODEV.
    n->attached = false;
    // Closing the far end gives a reader end of file once it has read what was queued. These
    // descriptors were never entered in the wrapper's table, so the system's close is called
    // directly.
    for (int fd : n->peers)
        hidnode::RealClose(fd);
    n->peers.clear();
    // The error_code overload keeps a failed removal from throwing halfway through the unplug.
    std::error_code ec;
    std::filesystem::remove_all(n->syspath, ec);
    std::erase(s.nodes, n);
    AnnounceLocked(s, "remove", n->path);
    if (s.nodes.empty() && !s.dir.empty()) {
        std::filesystem::remove_all(s.dir, ec);
        s.dir.clear();
    }
}

using hidnode::WithoutSize;

class NodeOwner final : public hidnode::Owner {
public:
    bool Open(const char* path, int flags, int* fd, int* error, std::shared_ptr<void>* node) override
    {
        // Decided before the mutex is touched: ordinary opens never wait for it, and a file opened
        // while it is held, as Plug may do, cannot block on itself.
        if (std::string_view(path).rfind(kNodePrefix, 0) != 0)
            return false;
        State& s = Global();
        std::lock_guard lock(s.mutex);
        *fd = -1;
        auto n = FindLocked(s, path);
        // The path has the prefix but no node. Returning true with an error keeps the request from
        // reaching the system.
        if (!n) {
            *error = ENOENT;
            return true;
        }
        if (n->faults.openErrno != 0) {
            *error = n->faults.openErrno;
            return true;
        }
        int pair[2];
        // SOCK_SEQPACKET keeps message boundaries, so one read returns one report, as on a hidraw
        // node. The caller's O_NONBLOCK is carried over to the socket; close-on-exec is set
        // whatever the flags say.
        const int type = SOCK_SEQPACKET | SOCK_CLOEXEC | ((flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
        if (socketpair(AF_UNIX, type, 0, pair) != 0) {
            *error = errno;
            return true;
        }
        // The far end stays here for PushInput and unplugging; the near end becomes the program's
        // to close.
        n->peers.push_back(pair[1]);
        *fd = pair[0];
        *node = n;
        return true;
    }

    int Ioctl(const std::shared_ptr<void>& node, unsigned long request, void* arg, int* error) override
    {
        // The cast holds because Open above is what supplies these objects, and it stores only
        // Node pointers.
        auto& n = *static_cast<Node*>(node.get());
        // Feature requests carry their buffer length in the request number: HIDIOCGFEATURE(65)
        // gives 65 here and, with the size bits removed, matches the HIDIOCGFEATURE(0) case below.
        const auto size = static_cast<std::size_t>(_IOC_SIZE(request));
        std::shared_ptr<sim::SimDevice> model;
        {
            State& s = Global();
            std::lock_guard lock(s.mutex);
            if (!n.attached) {
                *error = ENODEV;
                return -1;
            }
            switch (WithoutSize(request)) {
            case WithoutSize(HIDIOCGRDESCSIZE):
                if (n.faults.descriptorSizeErrno != 0) {
                    *error = n.faults.descriptorSizeErrno;
                    return -1;
                }
                *static_cast<int*>(arg) = static_cast<int>(kDescriptor.size());
                return 0;
            case WithoutSize(HIDIOCGRDESC): {
                auto* d = static_cast<hidraw_report_descriptor*>(arg);
                d->size = static_cast<__u32>(kDescriptor.size());
                std::copy(kDescriptor.begin(), kDescriptor.end(), d->value);
                return 0;
            }
            case WithoutSize(HIDIOCGRAWINFO): {
                auto* info = static_cast<hidraw_devinfo*>(arg);
                info->bustype = BUS_USB;
                // The kernel's struct has signed 16-bit fields, so an ID of 0x8001 is stored as
                // -32767 and the reader has to convert it back to unsigned.
                info->vendor = static_cast<__s16>(n.unit.vendorId);
                info->product = static_cast<__s16>(n.unit.productId);
                return 0;
            }
            case HIDIOCSFEATURE(0):
            case HIDIOCGFEATURE(0):
                // Copied out under the lock, so the model stays alive for the call made after the
                // lock is released.
                model = n.model;
                break;
            // ENOTTY is the usual answer to an ioctl that a device does not support.
            default:
                *error = ENOTTY;
                return -1;
            }
        }
        // The model runs unlocked: it may unplug itself.
        const bool set = WithoutSize(request) == HIDIOCSFEATURE(0);
        auto* buf = static_cast<std::uint8_t*>(arg);
        // A null model fails each feature request, with the same EPIPE as a model that refuses
        // one.
        const bool ok = model && (set ? model->SetFeature(buf, size) : model->GetFeature(buf, size));
        if (!ok) {
            *error = EPIPE;
            return -1;
        }
        // Success reports the full length from the request, report number included: a 65-byte
        // request returns 65, however much the model filled in.
        return static_cast<int>(size);
    }
};

void InstallNodeOwner()
{
    static NodeOwner owner;
    hidnode::SetOwner(&owner);
}

// The mask keeps the result at four digits, as sysfs writes IDs: 0x5 becomes "0005".
std::string Hex4(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v & 0xFFFF);
    return buf;
}

} // namespace

std::string Plug(const Unit& unit, std::shared_ptr<sim::SimDevice> model)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    if (s.dir.empty()) {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/tessaro-hidraw-seam.XXXXXX";
        if (mkdtemp(tmpl) != nullptr)
            s.dir = tmpl;
    }
    auto n = std::make_shared<Node>();
    n->number = s.next++;
    n->path = std::string(kNodePrefix) + std::to_string(n->number);
    n->syspath = s.dir + "/hidraw" + std::to_string(n->number);
    n->unit = unit;
    n->model = std::move(model);
    std::filesystem::create_directories(n->syspath + "/device");
    // The temporary stream is closed at the end of this statement, so the descriptor is on disk
    // before the node is listed and announced. Readers of the file do not take the mutex and rely
    // on that order.
    std::ofstream(n->syspath + "/device/report_descriptor", std::ios::binary)
        .write(reinterpret_cast<const char*>(kDescriptor.data()), static_cast<std::streamsize>(kDescriptor.size()));
    s.nodes.push_back(n);
    AnnounceLocked(s, "add", n->path);
    return n->path;
}

void Unplug(const std::string& node)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    if (auto n = FindLocked(s, node))
        UnplugLocked(s, n);
}

// The numbering and the enumeration count carry on across a reset, so a count is best compared
// with one taken earlier.
void Reset()
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    while (!s.nodes.empty())
        UnplugLocked(s, s.nodes.front());
    s.monitors.Clear();
}

// Replaces the whole set of faults, for opens and ioctls that come later; descriptors already
// handed out stay open. An unknown node is ignored.
void SetFaults(const std::string& node, const NodeFaults& faults)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    if (auto n = FindLocked(s, node))
        n->faults = faults;
}

// True if at least one open descriptor took the report; false for an unknown node, one nobody has
// opened, or when each send failed.
bool PushInput(const std::string& node, const std::string& report)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    auto n = FindLocked(s, node);
    if (!n)
        return false;
    bool sent = false;
    // send stands before `|| sent` so that it runs for each peer; the other way round, the first
    // success would skip the rest. MSG_DONTWAIT drops the report for a reader whose buffer is full
    // instead of blocking with the mutex held, and MSG_NOSIGNAL turns a closed reader into an
    // error instead of SIGPIPE.
    for (int fd : n->peers)
        sent = send(fd, report.data(), report.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0 || sent;
    return sent;
}

int Enumerations()
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    return s.enumerations;
}

} // namespace tessaro::hidrawseam

using namespace tessaro::hidrawseam;

// ---- libudev, as far as hidapi and the backend ask it ----

struct udev {
    int refs = 1;
};

struct udev_list_entry {
    std::string name;
    udev_list_entry* next = nullptr;
};

// Owns its entries through pointers, so the `next` links stay valid as the vector grows. Entries
// and their names last until the next scan or the unref.
struct udev_enumerate {
    bool hidraw = false;
    std::vector<std::unique_ptr<udev_list_entry>> entries;
};

// Holds copies of the node's strings, so getters need no lock and their results stay valid until
// the device is freed. `node` is null on devices from a monitor, which therefore have no parents.
struct udev_device {
    std::string syspath;
    std::string devnode;
    std::string subsystem;
    std::string devtype;
    std::string sysname;
    std::string action; // set on devices a monitor hands out
    std::map<std::string, std::string, std::less<>> attrs;
    std::shared_ptr<Node> node;
    // Parents belong to their child, as with libudev: callers never unref them.
    std::map<std::string, std::unique_ptr<udev_device>, std::less<>> parents;
};

struct udev_monitor {
    Monitor* m = nullptr; // the stand-in's monitors own it
};

namespace {

// Builds the hid, usb_device or usb_interface ancestor of a node, and null for any other kind. The
// parent gets the same node, so it can itself be asked for a further ancestor.
std::unique_ptr<udev_device> Parent(const udev_device& child, std::string_view subsystem, std::string_view devtype)
{
    const auto& n = *child.node;
    const Unit& u = n.unit;
    auto p = std::make_unique<udev_device>();
    p->node = child.node;
    // Node number 0 becomes port "1-1", with device number 2 and interface "1-1:1.0".
    const std::string usb = "1-" + std::to_string(n.number + 1);
    if (subsystem == "hid") {
        p->subsystem = "hid";
        p->syspath = n.syspath + "/device";
        // For vendor 0x1234, product 0x0005 and node number 0 this gives "0003:1234:0005.1".
        p->sysname = "0003:" + Hex4(u.vendorId) + ":" + Hex4(u.productId) + "." + std::to_string(n.number + 1);
        // One KEY=value pair per line, as in a sysfs uevent file. HID_ID pads both IDs to eight
        // digits, and HID_UNIQ stays in place with an empty value when there is no serial.
        std::string uevent = "DRIVER=hid-generic\nHID_ID=0003:0000" + Hex4(u.vendorId) + ":0000" + Hex4(u.productId) +
                             "\nHID_NAME=" + u.manufacturer + " " + u.product + "\nHID_PHYS=usb-seam-" + usb +
                             "/input0\nHID_UNIQ=" + (u.hasSerial ? u.serial : std::string()) + "\n";
        p->attrs.emplace("uevent", std::move(uevent));
    } else if (subsystem == "usb" && devtype == "usb_device") {
        p->subsystem = "usb";
        p->devtype = "usb_device";
        p->sysname = usb;
        p->syspath = "/sys/devices/seam/usb1/" + usb;
        p->attrs = {{"idVendor", Hex4(u.vendorId)}, {"idProduct", Hex4(u.productId)}, {"bcdDevice", Hex4(u.bcdDevice)},
                    {"manufacturer", u.manufacturer}, {"product", u.product}, {"busnum", "1"},
                    {"devnum", std::to_string(n.number + 2)}};
        // Without a serial the attribute is left out, so its lookup returns null and not an empty
        // string.
        if (u.hasSerial)
            p->attrs.emplace("serial", u.serial);
    } else if (subsystem == "usb" && devtype == "usb_interface") {
        p->subsystem = "usb";
        p->devtype = "usb_interface";
        p->sysname = usb + ":1.0";
        p->syspath = "/sys/devices/seam/usb1/" + usb + "/" + p->sysname;
        p->attrs = {{"bInterfaceNumber", "00"}};
    } else {
        return nullptr;
    }
    return p;
}

} // namespace

extern "C" {

struct udev* udev_new(void)
{
    // Creating the State here installs the node owner before the program opens a path it learned
    // from udev.
    Global();
    return new udev;
}

struct udev* udev_ref(struct udev* u)
{
    if (u)
        ++u->refs;
    return u;
}

struct udev* udev_unref(struct udev* u)
{
    if (u && --u->refs == 0)
        delete u;
    return nullptr;
}

struct udev_enumerate* udev_enumerate_new(struct udev*)
{
    return new udev_enumerate;
}

// There is no reference count for enumerations: the first unref frees the object and its entries.
struct udev_enumerate* udev_enumerate_unref(struct udev_enumerate* e)
{
    delete e;
    return nullptr;
}

// Without a match on "hidraw" a scan finds nothing; other subsystems are accepted and have no
// effect.
int udev_enumerate_add_match_subsystem(struct udev_enumerate* e, const char* subsystem)
{
    if (e && subsystem && std::string_view(subsystem) == "hidraw")
        e->hidraw = true;
    return 0;
}

// Lists the nodes in the order they were plugged and makes pointers from an earlier scan invalid.
// A scan counts as an enumeration even when no subsystem was matched.
int udev_enumerate_scan_devices(struct udev_enumerate* e)
{
    if (!e)
        return -EINVAL;
    State& s = Global();
    std::lock_guard lock(s.mutex);
    ++s.enumerations;
    e->entries.clear();
    if (!e->hidraw)
        return 0;
    for (const auto& n : s.nodes) {
        auto entry = std::make_unique<udev_list_entry>();
        entry->name = n->syspath;
        // Links the previous entry to the new one before the new one is moved into the vector; the
        // move leaves the entry's address unchanged.
        if (!e->entries.empty())
            e->entries.back()->next = entry.get();
        e->entries.push_back(std::move(entry));
    }
    return 0;
}

struct udev_list_entry* udev_enumerate_get_list_entry(struct udev_enumerate* e)
{
    return e && !e->entries.empty() ? e->entries.front().get() : nullptr;
}

struct udev_list_entry* udev_list_entry_get_next(struct udev_list_entry* entry)
{
    return entry ? entry->next : nullptr;
}

const char* udev_list_entry_get_name(struct udev_list_entry* entry)
{
    return entry ? entry->name.c_str() : nullptr;
}

// A node unplugged since the scan gives null with ENODEV, so a listed path may still fail here.
struct udev_device* udev_device_new_from_syspath(struct udev*, const char* syspath)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    auto n = syspath ? FindLocked(s, syspath) : nullptr;
    if (!n) {
        errno = ENODEV;
        return nullptr;
    }
    auto* d = new udev_device;
    d->node = n;
    d->syspath = n->syspath;
    d->devnode = n->path;
    d->subsystem = "hidraw";
    d->sysname = "hidraw" + std::to_string(n->number);
    return d;
}

struct udev_device* udev_device_new_from_subsystem_sysname(struct udev* u, const char* subsystem, const char* sysname)
{
    if (!subsystem || !sysname || std::string_view(subsystem) != "hidraw")
        return nullptr;
    // The path is copied out and the lock released first, because udev_device_new_from_syspath
    // takes the same non-recursive mutex. A node unplugged in between gives null.
    std::string syspath;
    {
        State& s = Global();
        std::lock_guard lock(s.mutex);
        for (const auto& n : s.nodes)
            if ("hidraw" + std::to_string(n->number) == sysname)
                syspath = n->syspath;
    }
    return syspath.empty() ? nullptr : udev_device_new_from_syspath(u, syspath.c_str());
}

// The hid device is a hidraw node's first parent, the USB interface and device above it.
struct udev_device* udev_device_get_parent(struct udev_device* d)
{
    if (!d || !d->node)
        return nullptr;
    if (d->subsystem == "hidraw")
        return udev_device_get_parent_with_subsystem_devtype(d, "hid", nullptr);
    // The plain walk upwards stops at the hid device; the USB ancestors are reached only by
    // subsystem and devtype.
    return nullptr;
}

const char* udev_device_get_property_value(struct udev_device*, const char*)
{
    return nullptr;
}

struct udev_device* udev_device_new_from_devnum(struct udev*, char, dev_t)
{
    errno = ENODEV;
    return nullptr;
}

// Frees the device at once together with its cached parents, so parent pointers and strings
// obtained from it end here too.
struct udev_device* udev_device_unref(struct udev_device* d)
{
    delete d;
    return nullptr;
}

struct udev_device* udev_device_get_parent_with_subsystem_devtype(struct udev_device* d, const char* subsystem,
                                                                  const char* devtype)
{
    if (!d || !d->node || !subsystem)
        return nullptr;
    // The key joins both names, as in "usb/usb_interface" or, without a devtype, "hid/". A
    // repeated request returns the same pointer, which this device owns.
    const std::string key = std::string(subsystem) + "/" + (devtype ? devtype : "");
    if (auto it = d->parents.find(key); it != d->parents.end())
        return it->second.get();
    auto p = Parent(*d, subsystem, devtype ? devtype : "");
    if (!p)
        return nullptr;
    return d->parents.emplace(key, std::move(p)).first->second.get();
}

// Attributes exist only on the parents made by Parent; a hidraw device itself returns null for any
// name.
const char* udev_device_get_sysattr_value(struct udev_device* d, const char* name)
{
    if (!d || !name)
        return nullptr;
    const auto it = d->attrs.find(std::string_view(name));
    return it == d->attrs.end() ? nullptr : it->second.c_str();
}

const char* udev_device_get_syspath(struct udev_device* d)
{
    return d ? d->syspath.c_str() : nullptr;
}

const char* udev_device_get_sysname(struct udev_device* d)
{
    return d ? d->sysname.c_str() : nullptr;
}

const char* udev_device_get_subsystem(struct udev_device* d)
{
    return d && !d->subsystem.empty() ? d->subsystem.c_str() : nullptr;
}

const char* udev_device_get_devtype(struct udev_device* d)
{
    return d && !d->devtype.empty() ? d->devtype.c_str() : nullptr;
}

const char* udev_device_get_devnode(struct udev_device* d)
{
    return d && !d->devnode.empty() ? d->devnode.c_str() : nullptr;
}

const char* udev_device_get_action(struct udev_device* d)
{
    return d && !d->action.empty() ? d->action.c_str() : nullptr;
}

struct udev_monitor* udev_monitor_new_from_netlink(struct udev*, const char*)
{
    auto* mon = new udev_monitor;
    State& s = Global();
    std::lock_guard lock(s.mutex);
    mon->m = s.monitors.Open();
    return mon;
}

// No filter is needed, because the events announced here are all about hidraw nodes.
int udev_monitor_filter_add_match_subsystem_devtype(struct udev_monitor*, const char*, const char*)
{
    return 0;
}

int udev_monitor_enable_receiving(struct udev_monitor*)
{
    return 0;
}

int udev_monitor_get_fd(struct udev_monitor* mon)
{
    return mon ? mon->m->fd : -1;
}

struct udev_monitor* udev_monitor_unref(struct udev_monitor* mon)
{
    if (mon == nullptr)
        return nullptr;
    {
        // Closed under the mutex, so that no announcement from another thread runs while the
        // monitor is being removed.
        State& s = Global();
        std::lock_guard lock(s.mutex);
        s.monitors.Close(mon->m);
    }
    delete mon;
    return nullptr;
}

// Returns null when no event is waiting. The device carries only the action, device path and
// subsystem: after a "remove" the node has already left the list, so parents and attributes are
// not available from it.
struct udev_device* udev_monitor_receive_device(struct udev_monitor* mon)
{
    if (mon == nullptr)
        return nullptr;
    State& s = Global();
    std::lock_guard lock(s.mutex);
    std::optional<Event> event = s.monitors.Take(*mon->m);
    if (!event)
        return nullptr;
    auto* d = new udev_device;
    d->action = std::move(event->action);
    d->devnode = std::move(event->node);
    d->subsystem = "hidraw";
    return d;
}

} // extern "C"
