/*
 * Stands in for hidapi and the used part of libudev with devices that live in memory, each with a
 * FIFO as its node. Plug adds a device to the one State behind Global() and announces it to the
 * udev monitors; enumeration, opens and lookups then find it by path. Feature reports, through
 * hidapi or through an ioctl on the node, reach the device's model after faults have been applied.
 * Input is queued by PushInput and leaves through the writer thread's FIFO writes or
 * hid_read_timeout. State's mutex is not recursive, so code that holds it must release it before
 * it calls Plug, Unplug or a model.
 */
#include "hiddouble/hid_double.h"

#include "hiddouble/hidraw_node.h"
#include "hiddouble/udev_monitors.h"
#include "sim/sim_device.h"

#include <hidapi.h>
#include <libudev.h>
#include <linux/hidraw.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

namespace tessaro::hiddouble {
namespace {

// One plugged device. Open handles and node entries share ownership with State::devices, so the
// object outlives its unplugging; attached then tells those holders that it is gone. Plugging
// again on the same path makes a new object with its counts at zero.
struct Device {
    std::string path;
    DeviceAttributes attrs;
    std::shared_ptr<sim::SimDevice> model;
    Faults faults;
    bool attached = true;
    // Counted up before being compared with shortSendAt and getFeatureAt, so a fault set to 2
    // strikes the second call and no other, and 0 strikes none.
    int sends = 0;
    int gets = 0;
    int opens = 0;
    int writerFd = -1; // keeps the FIFO open for readers and is what input goes through
    std::deque<std::vector<std::uint8_t>> input;
    std::size_t inputLimit = 0; // 0: unbounded
    int inputDropped = 0;
};

// Where the nodes are made: a folder of its own below it.
constexpr std::string_view kNodeDirPrefix = "/tmp/tessaro-hid-double.";

using udevdouble::Event;
using udevdouble::Monitor;

// All that the double shares between threads, guarded by mutex. Find, Announce and the functions
// ending in Locked take no lock themselves: their callers hold it, except during the set-up in
// Global(), when no other thread can reach the State yet.
struct State {
    std::mutex mutex;
    std::condition_variable inputQueued;
    std::string dir;
    int next = 0;
    int inits = 0;
    bool udevDelivers = true;
    int monitorsCreated = 0;
    std::vector<std::shared_ptr<Device>> devices; // in plug order, as enumeration lists them
    udevdouble::Monitors monitors;
    bool writerStarted = false;
    struct Pending {
        DeviceAttributes attrs;
        std::shared_ptr<sim::SimDevice> model;
    };
    // Devices held back until the next hid_enumerate has built its list.
    std::vector<Pending> afterEnumeration;
};

void ConfigureFromEnvironment(State& s);
void RemoveNodesAtExit();
void InstallNodeOwner();

// Never destroyed: the writer thread and late callers at exit may still use it.
State& Global()
{
    // The initialiser runs once, even with several threads arriving together. Nothing called from
    // it may call Global(), which would re-enter the unfinished initialisation; that is why the
    // configuration gets the State as a parameter. The node owner goes in last because its Open
    // calls Global().
    static State* state = [] {
        auto* s = new State;
        ConfigureFromEnvironment(*s);
        InstallNodeOwner();
        return s;
    }();
    return *state;
}

std::shared_ptr<Device> Find(State& s, std::string_view path)
{
    for (const auto& d : s.devices)
        if (d->path == path)
            return d;
    return nullptr;
}

void Announce(State& s, const char* action, const std::string& node)
{
    // With delivery off the event is dropped, not kept for later.
    if (!s.udevDelivers)
        return;
    s.monitors.Announce(action, node);
}

// Writes each device's next report once its FIFO is empty, so a read gets exactly one.
void WriterLoop()
{
    State& s = Global();
    std::unique_lock lock(s.mutex);
    for (;;) {
        // The predicate is checked under the lock before sleeping, so a report pushed before the
        // wait begins is not missed.
        s.inputQueued.wait(lock, [&] {
            return std::any_of(s.devices.begin(), s.devices.end(), [](const auto& d) { return !d->input.empty(); });
        });
        for (const auto& d : s.devices) {
            if (d->input.empty() || d->writerFd < 0)
                continue;
            // A FIFO is a plain byte stream: a second report written before the first was read
            // would run into it. FIONREAD gives the unread bytes, and 0 means that the reader has
            // taken the previous report. At most one report per device goes out in each pass.
            int waiting = 0;
            if (hidnode::RealIoctl(d->writerFd, FIONREAD, &waiting) == 0 && waiting == 0) {
                const auto& r = d->input.front();
                (void)!write(d->writerFd, r.data(), r.size());
                d->input.pop_front();
            }
        }
        // The pause is taken without the lock. While a reader is slow the queue stays filled and
        // the wait above returns at once, so this is what lets other callers in and keeps the loop
        // from spinning.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        lock.lock();
    }
}

void UnplugLocked(State& s, const std::string& path)
{
    // This reference keeps the device alive after it is erased from the list. The path parameter
    // may be the device's own string, as when OpenFault unplugs it, and is still needed for the
    // announcement.
    auto d = Find(s, path);
    if (!d)
        return;
    d->attached = false;
    // NodeOwner hands out read-only descriptors, so this is the write end that holds the FIFO
    // open; closing it lets a waiting reader see end of file.
    if (d->writerFd >= 0)
        hidnode::RealClose(d->writerFd);
    d->writerFd = -1;
    d->input.clear();
    unlink(d->path.c_str());
    std::erase(s.devices, d);
    Announce(s, "remove", path);
    // The folder goes with the last device, and the next plug makes a new one under another name.
    // The node counter runs on, so generated names are not used twice.
    if (s.devices.empty() && !s.dir.empty()) {
        rmdir(s.dir.c_str());
        s.dir.clear();
    }
}

// Devices of a whole program run leave no FIFOs behind.
void RemoveNodesAtExit()
{
    State& s = Global();
    // Another thread may hold the mutex while the process exits and might not release it any more.
    // Waiting here could hang the exit, so the removal is skipped instead.
    if (!s.mutex.try_lock())
        return;
    for (const auto& d : s.devices)
        unlink(d->path.c_str());
    if (!s.dir.empty())
        rmdir(s.dir.c_str());
    s.mutex.unlock();
}

std::string PlugLocked(State& s, const DeviceAttributes& attrs, std::shared_ptr<sim::SimDevice> model, std::string path)
{
    if (s.dir.empty()) {
        // mkdtemp replaces the six X in place with a unique ending, so the string must be writable
        // and then holds the folder's real name. If it fails, dir stays empty and the next plug
        // tries again.
        std::string tmpl = std::string(kNodeDirPrefix) + "XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr)
            s.dir = tmpl;
    }
    if (path.empty())
        path = s.dir + "/hidraw" + std::to_string(s.next++);
    UnplugLocked(s, path);
    auto d = std::make_shared<Device>();
    d->path = path;
    d->attrs = attrs;
    d->model = std::move(model);
    // mkfifo fails when the name exists, so a leftover node is removed first.
    unlink(path.c_str());
    // O_RDWR matters: on Linux it opens a FIFO at once with no reader present, where a
    // non-blocking write-only open would fail with ENXIO. It also means that a write finds a
    // reading end, so no SIGPIPE is raised after the last reader has closed.
    if (mkfifo(path.c_str(), 0600) == 0)
        d->writerFd = hidnode::RealOpen(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // Listed before it is announced, so whoever reacts to the "add" finds the device and its node
    // in place.
    s.devices.push_back(d);
    Announce(s, "add", path);
    return path;
}

// TESSARO_HID_DOUBLE="tessaro=N,other=M,udev=0|1": devices for a whole program run
// on the double (its TESSARO devices answer no feature report).
void ConfigureFromEnvironment(State& s)
{
    const char* env = std::getenv("TESSARO_HID_DOUBLE");
    if (env == nullptr)
        return;
    std::atexit(RemoveNodesAtExit);
    std::string_view text(env);
    while (!text.empty()) {
        // For "tessaro=2,udev=0" the first round takes "tessaro=2" and leaves "udev=0"; the second
        // finds no comma, takes the rest and leaves an empty text, which ends the loop. An item
        // without '=' is skipped.
        const auto comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string key(item.substr(0, eq));
        // atoi gives 0 for text that is no number, so such an item plugs no device.
        const int value = std::atoi(std::string(item.substr(eq + 1)).c_str());
        if (key == "udev") {
            s.udevDelivers = value != 0;
            continue;
        }
        for (int i = 0; i < value; ++i) {
            DeviceAttributes attrs;
            if (key == "tessaro") {
                attrs = {0x16C0, 0x2AA5, 0x4320, u"DOUBLE-", {}};
                // Adding 1000 and cutting off the first digit pads with zeros: i = 7 gives "1007",
                // then "007", and the serial DOUBLE-007.
                for (char c : std::to_string(1000 + i).substr(1))
                    attrs.serial.push_back(static_cast<char16_t>(c));
            } else {
                // The vendor id cycles through 300 values while the product id follows i, which
                // keeps the pairs apart: i = 301 gives vendor 0x0401 and product 301.
                attrs = {static_cast<std::uint16_t>(0x0400 + i % 300), static_cast<std::uint16_t>(i), 1, u"OTHER", {}};
            }
            PlugLocked(s, attrs, nullptr, {});
        }
    }
}

int SendFeature(Device& dev, const unsigned char* data, size_t length);
int GetFeature(Device& dev, unsigned char* data, size_t length);

// Counts an open of the device and strikes its open faults: the errno the open
// fails with, 0 when it goes on. A device that vanishes on open is unplugged, which
// lets go of `lock`.
int OpenFault(const std::shared_ptr<Device>& d, std::unique_lock<std::mutex>& lock)
{
    // Counted before the faults, so a failed open counts as well.
    ++d->opens;
    if (d->faults.vanishOnOpen) {
        // Unplug takes the mutex itself and would deadlock if it were still held. The lock is not
        // taken again, so after an error the callers must not touch shared state.
        lock.unlock();
        Unplug(d->path);
        return ENOENT;
    }
    return d->faults.openErrno;
}

// The device's FIFO opened for feature reports answers the hidraw ioctls from the
// model; opening it is where open faults strike. The input side opens it too, as
// it would a hidraw node, and is counted and faulted as before: not at all.
using hidnode::WithoutSize;

// Claims opens of the double's own nodes and answers their ioctls. Open returns false for a path
// that is not one of its nodes, and true when it has dealt with the open, whether that succeeded
// or failed.
class NodeOwner final : public hidnode::Owner {
public:
    bool Open(const char* path, int flags, int* fd, int* error, std::shared_ptr<void>* node) override
    {
        // Every open of the process comes here (fonts, databases): the cheap test first.
        if (std::string_view(path).rfind(kNodeDirPrefix, 0) != 0)
            return false;
        State& s = Global();
        std::unique_lock lock(s.mutex);
        // Another process using the double has a folder with the same prefix; only paths below
        // this State's folder count.
        if (s.dir.empty() || std::string_view(path).rfind(s.dir + "/", 0) != 0)
            return false;
        auto d = Find(s, path);
        if (!d)
            return false;
        if ((flags & O_ACCMODE) != O_RDONLY) {
            if (const int e = OpenFault(d, lock); e != 0) {
                *fd = -1;
                *error = e;
                // True with a descriptor of -1: the open was dealt with, and its outcome is the
                // error.
                return true;
            }
        }
        // Only the double writes the FIFO: a handle that held it open for writing
        // would keep a reader from seeing the node go.
        *fd = hidnode::RealOpen(path, (flags & ~O_ACCMODE) | O_RDONLY | O_NONBLOCK);
        *error = errno;
        *node = d;
        return true;
    }

    int Ioctl(const std::shared_ptr<void>& node, unsigned long request, void* arg, int* error) override
    {
        // Open stored a shared_ptr to a Device in this untyped pointer, so the cast back is valid,
        // and the node keeps the Device alive after an unplug.
        auto& d = *static_cast<Device*>(node.get());
        const auto size = static_cast<size_t>(_IOC_SIZE(request));
        int r = -1;
        // The feature requests carry the buffer length in their size bits, so HIDIOCSFEATURE(9)
        // and HIDIOCSFEATURE(65) are different numbers. Without those bits one case serves every
        // length; the length itself was taken out above.
        switch (WithoutSize(request)) {
        case WithoutSize(HIDIOCGRDESCSIZE):
            if (!d.attached) {
                *error = ENODEV;
                return -1;
            }
            *static_cast<int*>(arg) = 34;
            return 0;
        case HIDIOCSFEATURE(0):
            r = SendFeature(d, static_cast<const unsigned char*>(arg), size);
            break;
        case HIDIOCGFEATURE(0):
            r = GetFeature(d, static_cast<unsigned char*>(arg), size);
            break;
        // ENOTTY is the usual answer of a Linux device to a request it does not know.
        default:
            *error = ENOTTY;
            return -1;
        }
        // Looked at after the call, because the model may have unplugged the device during it:
        // that gives ENODEV, while a refusal by a device still present gives EPIPE, as a stalled
        // USB request does.
        if (r < 0)
            *error = d.attached ? EPIPE : ENODEV;
        return r;
    }
};

void InstallNodeOwner()
{
    static NodeOwner owner;
    hidnode::SetOwner(&owner);
}

// Copies unit by unit. calloc supplies the terminating zero, and the memory must come from the C
// heap because hid_free_enumeration releases it with free.
wchar_t* WideCopy(const std::u16string& s)
{
    auto* w = static_cast<wchar_t*>(std::calloc(s.size() + 1, sizeof(wchar_t)));
    for (std::size_t i = 0; i < s.size(); ++i)
        w[i] = static_cast<wchar_t>(s[i]);
    return w;
}

} // namespace

std::string Plug(const DeviceAttributes& attrs, std::shared_ptr<sim::SimDevice> model, const std::string& path)
{
    State& s = Global();
    std::string result;
    {
        std::lock_guard lock(s.mutex);
        result = PlugLocked(s, attrs, model, path);
    }
    // Lets the model pull its own plug. Unplug discards this very function object while it runs,
    // so it is given its own copy of the path and not the captured string.
    if (model)
        model->unplug = [result] { Unplug(std::string(result)); };
    return result;
}

void Unplug(const std::string& path)
{
    State& s = Global();
    std::shared_ptr<sim::SimDevice> model;
    {
        std::lock_guard lock(s.mutex);
        // Fetched before the device leaves the list, since Find could not reach it afterwards.
        if (auto d = Find(s, path))
            model = d->model;
        UnplugLocked(s, path);
    }
    // Kept alive past this call: the device may be pulling its own plug from inside it.
    if (model) {
        // Moving the hook out and emptying it happens outside the lock and means the model cannot
        // pull the plug a second time.
        auto keep = std::move(model->unplug);
        model->unplug = nullptr;
        (void)keep;
    }
}

void Reset()
{
    State& s = Global();
    // The paths are copied first because Unplug takes the mutex and changes the list being walked.
    // The node counter, the init count and the monitor count carry on across a reset, so compare
    // them with a value read beforehand.
    std::vector<std::string> paths;
    {
        std::lock_guard lock(s.mutex);
        for (const auto& d : s.devices)
            paths.push_back(d->path);
        s.udevDelivers = true;
        s.afterEnumeration.clear();
    }
    for (const auto& p : paths)
        Unplug(p);
    std::lock_guard lock(s.mutex);
    s.monitors.Clear();
}

void SetFaults(const std::string& path, const Faults& faults)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    // Replaces all faults of the device but leaves its call counts alone: after three sends,
    // shortSendAt = 4 strikes the next one. An unknown path is ignored.
    if (auto d = Find(s, path))
        d->faults = faults;
}

void PushInput(const std::string& path, std::vector<std::uint8_t> report)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    auto d = Find(s, path);
    if (!d)
        return;
    // The new report is dropped and the queued ones stay: with a limit of 2 and two waiting, the
    // third is lost. A report already written to the FIFO no longer counts towards the limit.
    if (d->inputLimit > 0 && d->input.size() >= d->inputLimit) {
        ++d->inputDropped; // as the kernel does when nobody reads in time
        return;
    }
    d->input.push_back(std::move(report));
    // The writer starts with the first input and just once. It loops for the rest of the process,
    // hence the detach.
    if (!s.writerStarted) {
        s.writerStarted = true;
        std::thread(WriterLoop).detach();
    }
    s.inputQueued.notify_all();
}

void SetInputBuffer(const std::string& path, std::size_t reports)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    // Lowering the limit discards nothing already queued; it applies from the next PushInput. 0
    // removes it.
    if (auto d = Find(s, path))
        d->inputLimit = reports;
}

int InputDropped(const std::string& path)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    auto d = Find(s, path);
    return d ? d->inputDropped : 0;
}

bool InputWaiting(const std::string& path)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    auto d = Find(s, path);
    if (!d)
        return false;
    // The writer takes a report off the queue when it writes it, so an unread report may sit in
    // either place and both are checked.
    int waiting = 0;
    if (d->writerFd >= 0)
        hidnode::RealIoctl(d->writerFd, FIONREAD, &waiting);
    return !d->input.empty() || waiting > 0;
}

// Reproduces a device that arrives just after a listing was made: the next hid_enumerate does not
// return it, yet it is plugged and announced before that call ends.
void PlugAfterNextEnumeration(const DeviceAttributes& attrs, std::shared_ptr<sim::SimDevice> model)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    s.afterEnumeration.push_back({attrs, std::move(model)});
}

int OpenCount(const std::string& path)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    auto d = Find(s, path);
    // Includes opens that failed through a fault, but not read-only opens of the node. Once the
    // device is unplugged the answer is 0.
    return d ? d->opens : 0;
}

int InitCalls()
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    return s.inits;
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

} // namespace tessaro::hiddouble

namespace tessaro::hiddouble {
namespace {

int SendFeature(Device& d, const unsigned char* data, size_t length)
{
    State& s = Global();
    std::shared_ptr<tessaro::sim::SimDevice> model;
    {
        std::lock_guard lock(s.mutex);
        if (!d.attached)
            return -1;
        // A short send returns before the model sees the report. With shortSendBytes 8 and a
        // length of 65 the caller gets 8; a value of 100 is cut to 65.
        if (++d.sends == d.faults.shortSendAt)
            return std::min(d.faults.shortSendBytes, static_cast<int>(length));
        // Copied under the lock, so the model stays alive through the unlocked call even if the
        // device goes meanwhile.
        model = d.model;
    }
    // The model runs unlocked: it may unplug itself.
    if (!model || !model->SetFeature(data, length))
        return -1;
    return static_cast<int>(length);
}

int GetFeature(Device& d, unsigned char* data, size_t length)
{
    State& s = Global();
    std::shared_ptr<tessaro::sim::SimDevice> model;
    bool faulty = false;
    int claimed = 0;
    {
        std::lock_guard lock(s.mutex);
        if (!d.attached)
            return -1;
        if (++d.gets == d.faults.getFeatureAt) {
            faulty = true;
            claimed = d.faults.getFeatureResult;
        }
        model = d.model;
    }
    // A negative fault result fails the call without asking the model.
    if (faulty && claimed < 0)
        return -1;
    if (!model || !model->GetFeature(data, length))
        return -1;
    // The fault changes just the reported count, not the data: with a claimed 10 and a length of
    // 65 the model has been given the whole buffer, yet the caller is told 10. A claim above the
    // length is cut to it.
    return faulty ? std::min(claimed, static_cast<int>(length)) : static_cast<int>(length);
}

} // namespace
} // namespace tessaro::hiddouble

using namespace tessaro::hiddouble;

// ---- hidapi ----

struct hid_device_ {
    // Shared ownership: after an unplug the handle stays valid, and its calls find attached false
    // and return -1.
    std::shared_ptr<Device> device;
};

int hid_init(void)
{
    State& s = Global();
    std::lock_guard lock(s.mutex);
    ++s.inits;
    return 0;
}

int hid_exit(void)
{
    return 0;
}

struct hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id)
{
    State& s = Global();
    std::unique_lock lock(s.mutex);
    hid_device_info* first = nullptr;
    // Points at the slot that takes the next entry, first the head and then each entry's next,
    // which keeps plug order without a special case for the first.
    hid_device_info** link = &first;
    for (const auto& d : s.devices) {
        // An id of 0 matches any device, as in hidapi.
        if ((vendor_id != 0 && d->attrs.vendorId != vendor_id) || (product_id != 0 && d->attrs.productId != product_id))
            continue;
        // Zeroed memory ends the list at its last entry and leaves the strings not set here null.
        auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
        info->path = strdup(d->path.c_str());
        info->vendor_id = d->attrs.vendorId;
        info->product_id = d->attrs.productId;
        info->release_number = d->attrs.version;
        info->serial_number = d->attrs.serial.empty() ? nullptr : WideCopy(d->attrs.serial);
        info->interface_number = -1;
        *link = info;
        link = &info->next;
    }
    // Emptied under the lock, so each waiting device is plugged once. The lock must go before
    // Plug, which takes it again.
    const auto late = std::exchange(s.afterEnumeration, {});
    lock.unlock();
    for (const auto& p : late)
        Plug(p.attrs, p.model);
    return first;
}

void hid_free_enumeration(struct hid_device_info* devs)
{
    while (devs != nullptr) {
        // Read before the entry holding it is freed. The path and serial are the only strings
        // hid_enumerate allocates, so no others need freeing.
        auto* next = devs->next;
        std::free(devs->path);
        std::free(devs->serial_number);
        std::free(devs);
        devs = next;
    }
}

hid_device* hid_open_path(const char* path)
{
    State& s = Global();
    std::unique_lock lock(s.mutex);
    // A null path becomes the empty string, which no device has, because PlugLocked generates a
    // path in its place.
    auto d = Find(s, path ? path : "");
    if (!d) {
        errno = ENOENT;
        return nullptr;
    }
    if (const int e = OpenFault(d, lock); e != 0) {
        errno = e;
        return nullptr;
    }
    return new hid_device_{d};
}

// Opening by ids fails in every case; callers go through hid_enumerate and hid_open_path.
hid_device* hid_open(unsigned short, unsigned short, const wchar_t*)
{
    errno = ENOENT;
    return nullptr;
}

void hid_close(hid_device* dev)
{
    delete dev;
}

int hid_send_feature_report(hid_device* dev, const unsigned char* data, size_t length)
{
    if (dev == nullptr || data == nullptr)
        return -1;
    return tessaro::hiddouble::SendFeature(*dev->device, data, length);
}

int hid_get_feature_report(hid_device* dev, unsigned char* data, size_t length)
{
    if (dev == nullptr || data == nullptr)
        return -1;
    return tessaro::hiddouble::GetFeature(*dev->device, data, length);
}

// Reads are taken from the device's queue; the hidraw build of the backend reads the node instead.
int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds)
{
    if (dev == nullptr || data == nullptr)
        return -1;
    State& s = Global();
    // A negative timeout is raised to 0 here just to form a time point; the check below ignores it
    // then, and the wait lasts until a report or an unplug.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            auto& d = *dev->device;
            if (!d.attached)
                return -1;
            if (!d.input.empty()) {
                const auto r = std::move(d.input.front());
                d.input.pop_front();
                // One call consumes one whole report: of 64 bytes read with a length of 8, the
                // other 56 are lost, not kept for the next read.
                const std::size_t n = std::min(length, r.size());
                std::memcpy(data, r.data(), n);
                return static_cast<int>(n);
            }
        }
        // Tested after the queue, so a timeout of 0 still takes a report that is already there.
        if (milliseconds >= 0 && std::chrono::steady_clock::now() >= end)
            return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int hid_read(hid_device* dev, unsigned char* data, size_t length)
{
    return hid_read_timeout(dev, data, length, -1);
}

int hid_set_nonblocking(hid_device*, int)
{
    return 0;
}

const wchar_t* hid_error(hid_device*)
{
    // A constant text for every handle; callers must not free it.
    return L"hid double: failure";
}

// ---- libudev: the monitor, and a node's USB parent for its port ----

struct udev {
    int unused = 0;
};

struct udev_monitor {
    Monitor* m = nullptr; // the stand-in's monitors own it
};

// Serves two sources: a monitor event fills in the event alone, a lookup by name fills in the
// node, the sysname and perhaps the parent.
struct udev_device {
    Event event;
    std::string sysname;
    std::unique_ptr<udev_device> parent; // owned by its child, as in libudev
};

struct udev* udev_new(void)
{
    return new udev;
}

struct udev* udev_unref(struct udev* u)
{
    delete u;
    return nullptr;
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
    // Nothing to filter: the announced events are the adds and removes of the double's own nodes.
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
    std::optional<Event> event = s.monitors.Take(*mon->m);
    // Null when no event is waiting. Otherwise the caller owns the result and releases it with
    // udev_device_unref.
    return event ? new udev_device{std::move(*event), {}, nullptr} : nullptr;
}

const char* udev_device_get_action(struct udev_device* dev)
{
    // The text belongs to the device and is gone after its unref. A device found by name has an
    // empty action, not a null one.
    return dev ? dev->event.action.c_str() : nullptr;
}

const char* udev_device_get_devnode(struct udev_device* dev)
{
    return dev ? dev->event.node.c_str() : nullptr;
}

struct udev_device* udev_device_unref(struct udev_device* dev)
{
    delete dev;
    return nullptr;
}

struct udev_device* udev_device_new_from_subsystem_sysname(struct udev*, const char* subsystem, const char* sysname)
{
    using namespace tessaro::hiddouble;
    if (subsystem == nullptr || sysname == nullptr || std::string_view(subsystem) != "hidraw")
        return nullptr;
    State& s = Global();
    std::lock_guard lock(s.mutex);
    for (const auto& d : s.devices) {
        // Compares just the last part of the path, so a node ending in /hidraw3 answers to
        // "hidraw3".
        const std::size_t slash = d->path.rfind('/');
        if (d->path.substr(slash == std::string::npos ? 0 : slash + 1) != sysname)
            continue;
        auto* node = new udev_device{};
        node->event.node = d->path;
        node->sysname = sysname;
        // The parent exists just to carry the port name; a device plugged without a port has none,
        // and asking for it gives null.
        if (!d->attrs.port.empty()) {
            node->parent = std::make_unique<udev_device>();
            node->parent->sysname = d->attrs.port;
        }
        return node;
    }
    return nullptr;
}

struct udev_device* udev_device_get_parent_with_subsystem_devtype(struct udev_device* dev, const char* subsystem,
                                                                  const char* devtype)
{
    if (dev == nullptr || subsystem == nullptr || devtype == nullptr || std::string_view(subsystem) != "usb" ||
        std::string_view(devtype) != "usb_device")
        return nullptr;
    // Still owned by dev: the caller must not unref it, nor use it once dev has been released.
    return dev->parent.get();
}

const char* udev_device_get_sysname(struct udev_device* dev)
{
    return dev ? dev->sysname.c_str() : nullptr;
}
