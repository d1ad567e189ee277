#include "hiddouble/hidraw_seam.h"

#include "hiddouble/hidraw_node.h"
#include "hiddouble/udev_monitors.h"
#include "sim/sim_device.h"

#include <libudev.h>
#include <linux/hidraw.h>
#include <linux/input.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessaro::hidrawseam {
namespace {

constexpr std::string_view kNodePrefix = "/dev/tessaro-seam/hidraw";
// Where udev says the nodes live in sysfs. Nothing is there: the one file hidapi
// reads below it, the report descriptor, is served from memory.
constexpr std::string_view kSysPrefix = "/sys/devices/virtual/tessaro-seam/hidraw";
constexpr std::string_view kDescriptorFile = "/device/report_descriptor";
// The device numbers fstat tells for the nodes: a major of the dynamic range.
constexpr unsigned kNodeMajor = 240;

// A vendor-defined collection. The TESSARO's numbers its reports: input report 1
// with 64 data bytes, feature report 2 with 63, 64 bytes with the number as the
// boot loader's frames are.
const std::vector<std::uint8_t> kNumberedDescriptor = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, // page, collection, bytes
    0x85, 0x01, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02,                                     // input 1, 64 bytes
    0x85, 0x02, 0x95, 0x3F, 0x09, 0x01, 0xB1, 0x02,                                     // feature 2, 63 bytes
    0xC0};
// A device without report numbers: 64-byte input and feature reports.
const std::vector<std::uint8_t> kUnnumberedDescriptor = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00,
                                                         0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40, 0x09, 0x01,
                                                         0x81, 0x02, 0x09, 0x01, 0xB1, 0x02, 0xC0};
constexpr std::uint8_t kFeatureNumber = 2;
// Data bytes of the feature report on the wire, the number included where there is one.
constexpr std::size_t kFeatureWireBytes = 64;
// The kernel's bound on a hidraw report (HID_MAX_BUFFER_SIZE).
constexpr std::size_t kMaxReportBuffer = 16384;

// The descriptor the node's ioctls give: the unit's own where it has one, as sysfs.
const std::vector<std::uint8_t>& DescriptorOf(const Unit& u)
{
    if (!u.descriptor.empty())
        return u.descriptor;
    return u.numberedReports ? kNumberedDescriptor : kUnnumberedDescriptor;
}

struct Node;

// One open file of a node: the far end of its socket (where input goes in), a
// second descriptor of the program's end (to see what waits unread) and an open
// file of its own on the node's anchor, which fstat and flock work on.
struct Opened {
    std::shared_ptr<Node> node;
    std::atomic<int> peer{-1}; // closed by an unplug or by the end of the open, whichever comes first
    int mine = -1;
    int anchor = -1;
    int dropped = 0;
    ~Opened();
};

struct Node {
    std::string path;
    std::string syspath;
    int anchor = -1; // a file in memory, one per node: the inode that its locks are on
    int number = 0;
    Unit unit;
    std::shared_ptr<sim::SimDevice> model;
    NodeFaults faults;
    bool attached = true;
    int sends = 0;
    int gets = 0;
    int writeOpens = 0;
    std::size_t inputLimit = 0; // 0: as many as the socket holds
    std::vector<std::weak_ptr<Opened>> opens;
};

using udevdouble::Event;
using udevdouble::Monitor;

struct Pending {
    Unit unit;
    std::shared_ptr<sim::SimDevice> model;
};

struct State {
    std::mutex mutex;
    int next = 0;
    int enumerations = 0;
    int calls = 0; // libudev contexts made and node opens
    int monitorsCreated = 0;
    bool udevDelivers = true;
    std::vector<std::shared_ptr<Node>> nodes; // in plug order, as enumeration lists them
    // The same nodes by node path, by syspath and by sysname ("hidrawN"): a scan of
    // a thousand units looks each one up several times.
    std::unordered_map<std::string, std::shared_ptr<Node>> byName;
    std::vector<Pending> afterEnumeration;
    udevdouble::Monitors monitors;
};

void InstallNodeOwner();
void ConfigureFromEnvironment(State& s);

// Never destroyed: descriptors are closed by late callers at exit too.
State& Global()
{
    static State* state = [] {
        auto* s = new State;
        ConfigureFromEnvironment(*s);
        InstallNodeOwner();
        return s;
    }();
    return *state;
}

Opened::~Opened()
{
    for (int fd : {peer.exchange(-1), mine, anchor})
        if (fd >= 0)
            hidnode::RealClose(fd);
}

std::string SysnameOf(const Node& n)
{
    return "hidraw" + std::to_string(n.number);
}

// By node path, syspath or sysname.
std::shared_ptr<Node> FindLocked(State& s, std::string_view name)
{
    const auto it = s.byName.find(std::string(name));
    return it == s.byName.end() ? nullptr : it->second;
}

// The node's open files. The caller lets go of them only after the lock: a
// descriptor closed meanwhile ends its open file here.
std::vector<std::shared_ptr<Opened>> OpensLocked(Node& n)
{
    std::erase_if(n.opens, [](const std::weak_ptr<Opened>& w) { return w.expired(); });
    std::vector<std::shared_ptr<Opened>> opens;
    for (const auto& w : n.opens)
        if (auto o = w.lock())
            opens.push_back(std::move(o));
    return opens;
}

void AnnounceLocked(State& s, const char* action, const std::string& node)
{
    if (s.udevDelivers)
        s.monitors.Announce(action, node);
}

// Readers see the end of their node; later ioctls on its opens fail with ENODEV.
void UnplugLocked(State& s, const std::shared_ptr<Node>& n)
{
    n->attached = false;
    for (const auto& o : OpensLocked(*n))
        if (const int fd = o->peer.exchange(-1); fd >= 0)
            hidnode::RealClose(fd);
    if (n->anchor >= 0)
        hidnode::RealClose(n->anchor); // the opens keep their own files of it
    n->anchor = -1;
    std::erase(s.nodes, n);
    for (const std::string& name : {n->path, n->syspath, SysnameOf(*n)})
        s.byName.erase(name);
    AnnounceLocked(s, "remove", n->path);
}

int NumberOf(std::string_view node)
{
    if (node.rfind(kNodePrefix, 0) != 0)
        return -1;
    int number = 0;
    const std::string_view digits = node.substr(kNodePrefix.size());
    if (digits.empty())
        return -1;
    for (char c : digits) {
        if (c < '0' || c > '9' || number > 1000000)
            return -1;
        number = number * 10 + (c - '0');
    }
    return number;
}

std::string PlugLocked(State& s, const Unit& unit, std::shared_ptr<sim::SimDevice> model, const std::string& node)
{
    int number = NumberOf(node);
    if (number >= 0) {
        if (auto old = FindLocked(s, node))
            UnplugLocked(s, old);
        s.next = std::max(s.next, number + 1);
    } else {
        number = s.next++;
    }
    auto n = std::make_shared<Node>();
    n->number = number;
    n->path = std::string(kNodePrefix) + std::to_string(number);
    n->syspath = std::string(kSysPrefix) + std::to_string(number);
    n->unit = unit;
    n->model = std::move(model);
    n->anchor = memfd_create("tessaro-seam-node", MFD_CLOEXEC);
    s.nodes.push_back(n);
    for (const std::string& name : {n->path, n->syspath, SysnameOf(*n)})
        s.byName[name] = n;
    AnnounceLocked(s, "add", n->path);
    return n->path;
}

// TESSARO_HID_DOUBLE="tessaro=N,other=M,udev=0|1": units for a whole program run
// on the seam (its TESSAROs answer no feature report).
void ConfigureFromEnvironment(State& s)
{
    const char* env = std::getenv("TESSARO_HID_DOUBLE");
    if (env == nullptr)
        return;
    std::string_view text(env);
    while (!text.empty()) {
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string key(item.substr(0, eq));
        const int value = std::atoi(std::string(item.substr(eq + 1)).c_str());
        if (key == "udev") {
            s.udevDelivers = value != 0;
            continue;
        }
        for (int i = 0; i < value; ++i) {
            Unit u;
            u.port = "-";
            if (key == "tessaro") {
                u.vendorId = 0x16C0;
                u.productId = 0x2AA5;
                u.bcdDevice = 0x4320;
                u.serial = "DOUBLE-" + std::to_string(1000 + i).substr(1);
            } else {
                u.vendorId = static_cast<std::uint16_t>(0x0400 + i % 300);
                u.productId = static_cast<std::uint16_t>(i);
                u.bcdDevice = 1;
                u.serial = "OTHER";
            }
            PlugLocked(s, u, nullptr, {});
        }
    }
}

using hidnode::WithoutSize;

class NodeOwner final : public hidnode::Owner {
public:
    bool Open(const char* path, int flags, int* fd, int* error, std::shared_ptr<void>* node) override
    {
        // Every open of the process comes here (fonts, databases): the cheap test first.
        if (std::string_view(path).rfind(kSysPrefix, 0) == 0)
            return OpenDescriptorFile(path, fd, error);
        if (std::string_view(path).rfind(kNodePrefix, 0) != 0)
            return false;
        State& s = Global();
        std::unique_lock lock(s.mutex);
        ++s.calls;
        *fd = -1;
        auto n = FindLocked(s, path);
        if (!n) {
            *error = ENOENT;
            return true;
        }
        const bool writer = (flags & O_ACCMODE) != O_RDONLY;
        if (writer)
            ++n->writeOpens;
        if (n->faults.vanishOnOpen) {
            auto model = n->model;
            UnplugLocked(s, n);
            lock.unlock();
            if (model)
                model->unplug = nullptr;
            *error = ENOENT;
            return true;
        }
        if (n->faults.openErrno != 0) {
            *error = n->faults.openErrno;
            return true;
        }
        int pair[2];
        const int type = SOCK_SEQPACKET | SOCK_CLOEXEC | ((flags & O_NONBLOCK) ? SOCK_NONBLOCK : 0);
        if (socketpair(AF_UNIX, type, 0, pair) != 0) {
            *error = errno;
            return true;
        }
        auto o = std::make_shared<Opened>();
        o->node = n;
        o->peer = pair[1];
        o->mine = fcntl(pair[0], F_DUPFD_CLOEXEC, 0);
        // A file of the open's own on the node's inode: flock conflicts between open files.
        o->anchor = hidnode::RealOpen(("/proc/self/fd/" + std::to_string(n->anchor)).c_str(), O_RDONLY | O_CLOEXEC);
        n->opens.push_back(o);
        *fd = pair[0];
        *node = std::move(o);
        return true;
    }

    // hidapi reads a node's report descriptor from sysfs: a file in memory holding it.
    static bool OpenDescriptorFile(const char* path, int* fd, int* error)
    {
        std::string_view p(path);
        *fd = -1;
        *error = ENOENT;
        if (p.size() <= kDescriptorFile.size() || p.substr(p.size() - kDescriptorFile.size()) != kDescriptorFile)
            return true;
        std::vector<std::uint8_t> own;
        bool numbered = true;
        {
            State& s = Global();
            std::lock_guard lock(s.mutex);
            const auto n = FindLocked(s, p.substr(0, p.size() - kDescriptorFile.size()));
            if (!n)
                return true;
            own = n->unit.descriptor;
            numbered = n->unit.numberedReports;
        }
        if (!own.empty()) {
            const int f = memfd_create("tessaro-seam-own-descriptor", MFD_CLOEXEC);
            if (f >= 0 &&
                (write(f, own.data(), own.size()) != static_cast<ssize_t>(own.size()) || lseek(f, 0, SEEK_SET) != 0)) {
                hidnode::RealClose(f);
                return true;
            }
            *fd = f;
            *error = f >= 0 ? 0 : errno;
            return true;
        }
        // One file holds each descriptor for every node; each open is an open file of its own on it.
        const auto fileOf = [](const std::vector<std::uint8_t>& descriptor) {
            const int f = memfd_create("tessaro-seam-report-descriptor", MFD_CLOEXEC);
            if (f >= 0 && write(f, descriptor.data(), descriptor.size()) != static_cast<ssize_t>(descriptor.size())) {
                hidnode::RealClose(f);
                return -1;
            }
            return f;
        };
        static const int numberedFile = fileOf(kNumberedDescriptor);
        static const int unnumberedFile = fileOf(kUnnumberedDescriptor);
        const int file = numbered ? numberedFile : unnumberedFile;
        if (file < 0)
            return true;
        *fd = hidnode::RealOpen(("/proc/self/fd/" + std::to_string(file)).c_str(), O_RDONLY | O_CLOEXEC);
        *error = errno;
        return true;
    }

    // A feature report as hidraw and usbhid pass it: report number 0 is not sent
    // (and comes back in byte 0 of a read); any other number goes with the report.
    // The unit stalls a report it does not have. The model runs unlocked: it may
    // unplug itself.
    static int Feature(Node& n, const std::shared_ptr<sim::SimDevice>& model, bool set, std::uint8_t* buf,
                       std::size_t size, int claimed, int* error)
    {
        const std::uint8_t number = buf[0];
        const bool known = n.unit.numberedReports ? number == kFeatureNumber : number == 0;
        const std::size_t skip = number == 0 ? 1 : 0;
        bool ok = claimed != -1 && model && known;
        std::size_t moved = size;
        if (ok && set) {
            ok = model->SetFeature(buf + skip, size - skip);
        } else if (ok) {
            // The unit sends its whole report; the host takes what it asked for.
            std::array<std::uint8_t, kFeatureWireBytes> wire{};
            ok = model->GetFeature(wire.data(), wire.size());
            moved = std::min(size - skip, wire.size());
            if (ok)
                std::copy_n(wire.begin(), moved, buf + skip);
            moved += skip;
        }
        if (!ok) {
            State& s = Global();
            std::lock_guard lock(s.mutex);
            *error = n.attached ? EPIPE : ENODEV;
            return -1;
        }
        return claimed >= 0 ? std::min(claimed, static_cast<int>(moved)) : static_cast<int>(moved);
    }

    int Ioctl(const std::shared_ptr<void>& opened, unsigned long request, void* arg, int* error) override
    {
        auto& n = *static_cast<Opened*>(opened.get())->node;
        const auto size = static_cast<std::size_t>(_IOC_SIZE(request));
        std::shared_ptr<sim::SimDevice> model;
        int claimed = -2; // a get-feature fault's claim; -2: none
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
                *static_cast<int*>(arg) = static_cast<int>(DescriptorOf(n.unit).size());
                return 0;
            case WithoutSize(HIDIOCGRDESC): {
                // As the kernel: as much as the caller's size asks for, the size left as it is.
                auto* d = static_cast<hidraw_report_descriptor*>(arg);
                if (d->size > HID_MAX_DESCRIPTOR_SIZE - 1) {
                    *error = EINVAL;
                    return -1;
                }
                const auto& descriptor = DescriptorOf(n.unit);
                std::copy_n(descriptor.begin(), std::min<std::size_t>(d->size, descriptor.size()), d->value);
                return 0;
            }
            case WithoutSize(HIDIOCGRAWINFO): {
                auto* info = static_cast<hidraw_devinfo*>(arg);
                info->bustype = n.unit.bus;
                info->vendor = static_cast<__s16>(n.unit.vendorId);
                info->product = static_cast<__s16>(n.unit.productId);
                return 0;
            }
            case HIDIOCSFEATURE(0):
            case HIDIOCGFEATURE(0):
                if (size < 2 || size > kMaxReportBuffer) {
                    *error = EINVAL; // hidraw's own bounds, before any unit is asked
                    return -1;
                }
                break;
            default: *error = ENOTTY; return -1;
            }
            switch (WithoutSize(request)) {
            case HIDIOCSFEATURE(0):
                if (++n.sends == n.faults.shortSendAt)
                    return std::min(n.faults.shortSendBytes, static_cast<int>(size));
                model = n.model;
                break;
            case HIDIOCGFEATURE(0):
                if (++n.gets == n.faults.getFeatureAt)
                    claimed = n.faults.getFeatureResult;
                model = n.model;
                break;
            }
        }
        return Feature(n, model, WithoutSize(request) == HIDIOCSFEATURE(0), static_cast<std::uint8_t*>(arg), size,
                       claimed, error);
    }

    int Stat(const std::shared_ptr<void>& opened, struct stat* st, int* error) override
    {
        auto& o = *static_cast<Opened*>(opened.get());
        if (hidnode::RealFstat(o.anchor, st) != 0) {
            *error = errno;
            return -1;
        }
        st->st_mode = S_IFCHR | 0660;
        st->st_rdev = makedev(kNodeMajor, static_cast<unsigned>(o.node->number));
        st->st_size = 0;
        return 0;
    }

    int Flock(const std::shared_ptr<void>& opened, int operation, int* error) override
    {
        auto& o = *static_cast<Opened*>(opened.get());
        if (hidnode::RealFlock(o.anchor, operation) != 0) {
            *error = errno;
            return -1;
        }
        return 0;
    }
    int RecordLock(const std::shared_ptr<void>& opened, int command, struct ::flock* range, int* error) override
    {
        auto& o = *static_cast<Opened*>(opened.get());
        if (hidnode::RealFcntl(o.anchor, command, range) != 0) {
            *error = errno;
            return -1;
        }
        return 0;
    }
};

// Never destroyed, as the state is not: the leak checker and other late callers
// open files after the static objects are gone.
void InstallNodeOwner()
{
    static auto* owner = new NodeOwner;
    hidnode::SetOwner(owner);
}

std::string Hex4(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x", v & 0xFFFF);
    return buf;
}

int Unread(const Opened& o)
{
    int waiting = 0;
    return o.mine >= 0 && hidnode::RealIoctl(o.mine, FIONREAD, &waiting) == 0 ? waiting : 0;
}

} // namespace

// The rigs hand their units' models on by value down to here.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
std::string Plug(const Unit& unit, std::shared_ptr<sim::SimDevice> model, const std::string& node)
{
    State& s = Global();
    std::string path;
    {
        std::lock_guard lock(s.mutex);
        path = PlugLocked(s, unit, model, node);
    }
    if (model)
        model->unplug = [path] { Unplug(path); };
    return path;
}

void Unplug(const std::string& node)
{
    State& s = Global();
    std::shared_ptr<sim::SimDevice> model;
    {
        std::lock_guard lock(s.mutex);
        if (auto n = FindLocked(s, node)) {
            model = n->model;
            UnplugLocked(s, n);
        }
    }
    // Kept alive past this call: the unit may be pulling its own plug from inside it.
    if (model) {
        auto keep = std::move(model->unplug);
        model->unplug = nullptr;
        (void)keep;
    }
}

void Reset()
{
    State& s = Global();
    std::vector<std::string> nodes;
    {
        std::lock_guard lock(s.mutex);
        for (const auto& n : s.nodes)
            nodes.push_back(n->path);
        s.afterEnumeration.clear();
    }
    for (const auto& n : nodes)
        Unplug(n);
    std::lock_guard lock(s.mutex);
    // Numbers start over, as on a machine just started: the order of a list of
    // like units goes by node, and must not hang on the tests run before.
    s.next = 0;
    s.udevDelivers = true;
    s.monitors.Clear();
}

void SetFaults(const std::string& node, const NodeFaults& faults)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    if (auto n = FindLocked(s, node))
        n->faults = faults;
}

void Change(const std::string& node, const Unit& unit)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    if (auto n = FindLocked(s, node)) {
        n->unit = unit;
        AnnounceLocked(s, "change", n->path);
    }
}

void LoseEvents()
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    s.monitors.Overrun();
}

void PlugAfterNextEnumeration(const Unit& unit, std::shared_ptr<sim::SimDevice> model)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    s.afterEnumeration.push_back({unit, std::move(model)});
}

bool PushInput(const std::string& node, const std::string& report)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    auto n = FindLocked(s, node);
    if (!n)
        return false;
    bool sent = false;
    for (const auto& o : OpensLocked(*n)) {
        if (o->peer < 0)
            continue;
        if (n->inputLimit > 0 && !report.empty() &&
            static_cast<std::size_t>(Unread(*o)) / report.size() >= n->inputLimit) {
            ++o->dropped; // as the kernel does when nobody reads in time
            continue;
        }
        if (send(o->peer, report.data(), report.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0)
            sent = true;
        else
            ++o->dropped;
    }
    return sent;
}

void SetInputBuffer(const std::string& node, std::size_t reports)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    if (auto n = FindLocked(s, node))
        n->inputLimit = reports;
}

int InputDropped(const std::string& node)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    auto n = FindLocked(s, node);
    if (!n)
        return 0;
    int fewest = -1;
    for (const auto& o : OpensLocked(*n))
        fewest = fewest < 0 ? o->dropped : std::min(fewest, o->dropped);
    return std::max(fewest, 0);
}

bool InputWaiting(const std::string& node)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    auto n = FindLocked(s, node);
    if (!n)
        return false;
    int fewest = -1;
    for (const auto& o : OpensLocked(*n)) {
        const int unread = Unread(*o);
        fewest = fewest < 0 ? unread : std::min(fewest, unread);
    }
    return fewest > 0;
}

int OpenCount(const std::string& node)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    auto n = FindLocked(s, node);
    return n ? n->writeOpens : 0;
}

int Enumerations()
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    return s.enumerations;
}

int Calls()
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    return s.calls;
}

void SetUdevDelivers(bool delivers)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    s.udevDelivers = delivers;
}

int MonitorsCreated()
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    return s.monitorsCreated;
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

struct udev_enumerate {
    bool hidraw = false;
    std::vector<std::unique_ptr<udev_list_entry>> entries;
};

// Counted as libudev counts them. A device holds one count on each parent it has
// handed out: a parent lives as long as its child, or longer where a caller took
// a count of its own on it.
struct udev_device {
    std::atomic<int> refs{1};
    int level = 0; // kHidraw, kHid, kUsbInterface or kUsbDevice
    std::string syspath;
    std::string devnode;
    std::string subsystem;
    std::string devtype;
    std::string sysname;
    std::string action; // set on devices a monitor hands out
    std::map<std::string, std::string, std::less<>> attrs;
    std::shared_ptr<Node> node;
    std::map<int, udev_device*> parents; // by level
    ~udev_device();
};

udev_device::~udev_device()
{
    for (const auto& entry : parents)
        udev_device_unref(entry.second);
}

struct udev_monitor {
    Monitor* m = nullptr; // the stand-in's monitors own it
};

namespace {

// A hidraw node's ancestors, nearest first: the hid device, the USB interface and
// the USB device.
enum Level { kHidraw = 0, kHid = 1, kUsbInterface = 2, kUsbDevice = 3 };

std::string HexShort(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", v & 0xFFFF);
    return buf;
}

std::unique_ptr<udev_device> Parent(const udev_device& child, int level)
{
    const auto& n = *child.node;
    const Unit& u = n.unit;
    auto p = std::make_unique<udev_device>();
    p->node = child.node;
    p->level = level;
    const std::string made = "1-" + std::to_string(n.number + 1);
    const std::string usb = u.port.empty() || u.port == "-" ? made : u.port;
    if (level == kHid) {
        p->subsystem = "hid";
        p->syspath = n.syspath + "/device";
        p->sysname = "0003:" + Hex4(u.vendorId) + ":" + Hex4(u.productId) + "." + std::to_string(n.number + 1);
        std::string uevent = "DRIVER=hid-generic\nHID_ID=" + Hex4(u.bus) + ":0000" + Hex4(u.vendorId) + ":0000" +
                             Hex4(u.productId) + "\nHID_NAME=" + u.manufacturer + " " + u.product +
                             "\nHID_PHYS=usb-seam-" + usb +
                             "/input0\nHID_UNIQ=" + (u.hasSerial ? u.serial : std::string()) + "\n";
        p->attrs.emplace("uevent", std::move(uevent));
    } else if (level == kUsbDevice) {
        p->subsystem = "usb";
        p->devtype = "usb_device";
        p->sysname = u.port == "-" ? std::string() : usb;
        p->syspath = "/sys/devices/seam/usb1/" + usb;
        p->attrs = {
            {"idVendor", Hex4(u.vendorId)},          {"idProduct", Hex4(u.productId)}, {"bcdDevice", Hex4(u.bcdDevice)},
            {"manufacturer", u.manufacturer},        {"product", u.product},           {"busnum", "1"},
            {"devnum", std::to_string(n.number + 2)}};
        if (u.hasSerial)
            p->attrs.emplace("serial", u.serial);
    } else if (level == kUsbInterface) {
        p->subsystem = "usb";
        p->devtype = "usb_interface";
        p->sysname = usb + ":1.0";
        p->syspath = "/sys/devices/seam/usb1/" + usb + "/" + p->sysname;
        p->attrs = {{"bInterfaceNumber", "00"}, {"bInterfaceClass", "03"}};
    } else {
        return nullptr;
    }
    return p;
}

// A USB device's or interface's uevent, made when first asked for: a scan reads
// none. The kernel writes the USB numbers in hex without leading zeros.
std::string UsbUevent(const udev_device& d)
{
    const Unit& u = d.node->unit;
    const std::string product = "PRODUCT=" + HexShort(u.vendorId) + "/" + HexShort(u.productId) + "/" +
                                HexShort(u.bcdDevice) + "\n";
    if (d.level == kUsbInterface)
        return "DEVTYPE=usb_interface\nDRIVER=usbhid\n" + product + "TYPE=0/0/0\nINTERFACE=3/0/0\n";
    std::string devnum = std::to_string(d.node->number + 2);
    devnum.insert(0, 3 - std::min<std::size_t>(3, devnum.size()), '0');
    return "DEVTYPE=usb_device\nDRIVER=usb\n" + product + "TYPE=0/0/0\nBUSNUM=001\nDEVNUM=" + devnum + "\n";
}

// The ancestor at that level, made once and held by the device.
udev_device* ParentAt(udev_device& d, int level)
{
    if (!d.node || level <= d.level || level > kUsbDevice)
        return nullptr;
    if (const auto it = d.parents.find(level); it != d.parents.end())
        return it->second;
    auto p = Parent(d, level);
    return p ? d.parents.emplace(level, p.release()).first->second : nullptr;
}

} // namespace

extern "C" {

struct udev* udev_new(void)
{
    State& s = Global();
    {
        std::lock_guard lock(s.mutex);
        ++s.calls;
    }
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

struct udev_enumerate* udev_enumerate_unref(struct udev_enumerate* e)
{
    delete e;
    return nullptr;
}

int udev_enumerate_add_match_subsystem(struct udev_enumerate* e, const char* subsystem)
{
    if (e && subsystem && std::string_view(subsystem) == "hidraw")
        e->hidraw = true;
    return 0;
}

int udev_enumerate_scan_devices(struct udev_enumerate* e)
{
    if (!e)
        return -EINVAL;
    State& s = Global();
    std::unique_lock lock(s.mutex);
    ++s.enumerations;
    e->entries.clear();
    if (!e->hidraw)
        return 0;
    // udev sorts what it lists by syspath; the nodes share one folder.
    auto sorted = s.nodes;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a->syspath < b->syspath; });
    for (const auto& n : sorted) {
        auto entry = std::make_unique<udev_list_entry>();
        entry->name = n->syspath;
        if (!e->entries.empty())
            e->entries.back()->next = entry.get();
        e->entries.push_back(std::move(entry));
    }
    const auto late = std::exchange(s.afterEnumeration, {});
    lock.unlock();
    for (const auto& p : late)
        Plug(p.unit, p.model);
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
    d->sysname = SysnameOf(*n);
    return d;
}

struct udev_device* udev_device_new_from_subsystem_sysname(struct udev* u, const char* subsystem, const char* sysname)
{
    if (!subsystem || !sysname || std::string_view(subsystem) != "hidraw")
        return nullptr;
    std::string syspath;
    {
        State& s = Global();
        std::lock_guard lock(s.mutex);
        if (auto n = FindLocked(s, sysname); n && SysnameOf(*n) == sysname)
            syspath = n->syspath;
    }
    return syspath.empty() ? nullptr : udev_device_new_from_syspath(u, syspath.c_str());
}

struct udev_device* udev_device_get_parent(struct udev_device* d)
{
    return d ? ParentAt(*d, d->level + 1) : nullptr;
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

struct udev_device* udev_device_ref(struct udev_device* d)
{
    if (d)
        ++d->refs;
    return d;
}

struct udev_device* udev_device_unref(struct udev_device* d)
{
    if (d && --d->refs == 0)
        delete d;
    return nullptr;
}

// The nearest ancestor of that subsystem, and of that type where one is named.
struct udev_device* udev_device_get_parent_with_subsystem_devtype(struct udev_device* d, const char* subsystem,
                                                                  const char* devtype)
{
    if (!d || !d->node || !subsystem)
        return nullptr;
    // Each level's subsystem and type, so that only the one asked for is made: a
    // scan of a thousand units asks for each unit's USB device.
    constexpr std::pair<std::string_view, std::string_view> kinds[] = {
        {"hidraw", ""}, {"hid", ""}, {"usb", "usb_interface"}, {"usb", "usb_device"}};
    for (int level = d->level + 1; level <= kUsbDevice; ++level)
        if (kinds[level].first == subsystem && (!devtype || kinds[level].second == devtype))
            return ParentAt(*d, level);
    return nullptr;
}

const char* udev_device_get_sysattr_value(struct udev_device* d, const char* name)
{
    if (!d || !name)
        return nullptr;
    auto it = d->attrs.find(std::string_view(name));
    if (it == d->attrs.end() && d->node && d->level >= kUsbInterface && std::string_view(name) == "uevent")
        it = d->attrs.emplace("uevent", UsbUevent(*d)).first;
    return it == d->attrs.end() ? nullptr : it->second.c_str();
}

const char* udev_device_get_syspath(struct udev_device* d)
{
    return d ? d->syspath.c_str() : nullptr;
}

const char* udev_device_get_sysname(struct udev_device* d)
{
    return d && !d->sysname.empty() ? d->sysname.c_str() : nullptr;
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
    ++s.monitorsCreated;
    return mon;
}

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
        State& s = Global();
        std::lock_guard lock(s.mutex);
        s.monitors.Close(mon->m);
    }
    delete mon;
    return nullptr;
}

struct udev_device* udev_monitor_receive_device(struct udev_monitor* mon)
{
    if (mon == nullptr)
        return nullptr;
    State& s = Global();
    std::lock_guard lock(s.mutex);
    if (mon->m->overrun) {
        mon->m->overrun = false;
        errno = ENOBUFS;
        return nullptr;
    }
    std::optional<Event> event = s.monitors.Take(*mon->m);
    if (!event) {
        errno = EAGAIN;
        return nullptr;
    }
    auto* d = new udev_device;
    d->action = std::move(event->action);
    d->devnode = std::move(event->node);
    d->subsystem = "hidraw";
    // As from libudev, the device's parents are read from sysfs when asked: a node
    // gone since has none, one handed on shows its new unit.
    const int number = NumberOf(d->devnode);
    d->syspath = std::string(kSysPrefix) + std::to_string(number);
    d->sysname = "hidraw" + std::to_string(number);
    if (d->action != "remove")
        d->node = FindLocked(s, d->devnode);
    return d;
}

} // extern "C"
