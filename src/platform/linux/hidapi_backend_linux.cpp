// The hidapi backend on Linux: hidapi (hidraw) for scanning, the hidraw node
// itself for feature and input reports, and the udev monitor for word of changes,
// with scan-comparing where no udev daemon runs. While the monitor runs, the list
// follows its events node by node; hidapi enumerates every HID device only at the
// start and after an event that could not be read whole.
//
// hidapi's open is not used: in 0.13 (Debian 12) hid_open_path uses freed memory
// when the node's descriptor-size ioctl fails just after the open, which is what
// a unit pulled at that instant does. The node's own ioctls need nothing of it.
#include "platform/hidapi_backend.h"
#include "platform/hidapi_common.h"
#include "platform/linux/hidraw_node_entries.h"
#include "platform/udev_daemon.h"

#include "common/event_loop.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <locale.h> // NOLINT(modernize-deprecated-headers): newlocale and uselocale are POSIX
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

namespace tessaro::hid {
namespace {

OpenError FromErrno(int error)
{
    switch (error) {
    case EACCES:
    case EPERM: return OpenError::AccessDenied;
    case ENOENT:
    case ENODEV:
    case ENXIO: return OpenError::NotFound;
    default: return OpenError::Other;
    }
}

// A hidraw node: feature reports through its ioctls, input reports read from it.
// The wait for input is a poll() on the node and on an eventfd that CancelRead
// signals, so no timer runs while it waits.
class HidrawHandle final : public HidHandle {
public:
    HidrawHandle(int fd, int cancelFd) : fd_(fd), cancelFd_(cancelFd) {}
    ~HidrawHandle() override
    {
        close(fd_);
        close(cancelFd_);
    }

    // A report counts only when it went, or came, whole (report number included):
    // a piece of a Load Buffer lost on the way would let stale bytes be written.
    bool SetFeature(const std::uint8_t* buf, std::size_t len) override
    {
        return buf != nullptr && len > 0 &&
               ioctl(fd_, HIDIOCSFEATURE(len), const_cast<std::uint8_t*>(buf)) == static_cast<int>(len);
    }
    bool GetFeature(std::uint8_t* buf, std::size_t len) override
    {
        return buf != nullptr && len > 0 && ioctl(fd_, HIDIOCGFEATURE(len), buf) == static_cast<int>(len);
    }
    bool CanCancelRead() const override { return true; }
    void CancelRead() override
    {
        const std::uint64_t one = 1;
        (void)!write(cancelFd_, &one, sizeof one); // left unread: every later wait ends at once too
    }

    int ReadInput(std::uint8_t* buf, std::size_t len, int timeoutMs) override
    {
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
            const int r = poll(fds, 2, timeoutMs < 0 ? -1 : timeoutMs);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0)
                return -1;
            if (r == 0 || fds[1].revents != 0)
                return 0;
            if (fds[0].revents & POLLIN) {
                const ssize_t n = read(fd_, buf, len);
                if (n > 0)
                    return static_cast<int>(n);
                if (n < 0 && (errno == EAGAIN || errno == EINTR))
                    continue;
                return -1; // end of file or ENODEV: the node is gone
            }
            return -1; // POLLHUP, POLLERR, POLLNVAL without data
        }
    }

private:
    int fd_;
    int cancelFd_;
};

// Opens a hidraw node for the given access. A node that is not (or no longer) a
// hidraw node fails its descriptor-size ioctl: a unit pulled just now is not found.
std::unique_ptr<HidHandle> OpenNode(const std::string& path, int flags, OpenError* error)
{
    auto fail = [error](OpenError e) {
        if (error)
            *error = e;
        return nullptr;
    };
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return fail(FromErrno(errno));
    int descriptorSize = 0;
    if (ioctl(fd, HIDIOCGRDESCSIZE, &descriptorSize) < 0) {
        const int e = errno;
        close(fd);
        return fail(e == ENOTTY || e == EINVAL ? OpenError::Other : FromErrno(e));
    }
    const int cancelFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (cancelFd < 0) {
        close(fd);
        return fail(OpenError::Other);
    }
    if (error)
        *error = OpenError::None;
    return std::make_unique<HidrawHandle>(fd, cancelFd);
}

// hidapi turns the kernel's UTF-8 texts into wide characters with the calling
// thread's locale, so under LANG=C a serial with one non-ASCII character came back
// empty. The scan runs under a UTF-8 character type on this thread alone; the
// process locale stays as it is.
class Utf8OnThisThread {
public:
    Utf8OnThisThread()
    {
        static const locale_t utf8 = [] {
            for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8"})
                if (locale_t l = newlocale(LC_CTYPE_MASK, name, locale_t{}))
                    return l;
            return locale_t{};
        }();
        if (utf8)
            previous_ = uselocale(utf8);
    }
    ~Utf8OnThisThread()
    {
        if (previous_)
            uselocale(previous_);
    }
    Utf8OnThisThread(const Utf8OnThisThread&) = delete;
    Utf8OnThisThread& operator=(const Utf8OnThisThread&) = delete;

private:
    locale_t previous_ = locale_t{};
};

// A node a full enumeration lists, with where udev has it in sysfs.
struct ListedNode {
    std::string syspath;
    HidDeviceInfo info;
};

// The syspath of each scanned node, by its name in the hidraw subsystem. False
// when a node could not be found (gone meanwhile): the next scan enumerates again.
bool SyspathsOf(const std::vector<HidDeviceInfo>& scan, std::vector<ListedNode>& listed)
{
    udev* context = udev_new();
    if (!context)
        return false;
    bool complete = true;
    std::string last, lastSyspath;
    for (const auto& info : scan) {
        if (info.path != last || lastSyspath.empty()) {
            last = info.path;
            lastSyspath.clear();
            const std::size_t slash = info.path.rfind('/');
            const std::string sysname = slash == std::string::npos ? info.path : info.path.substr(slash + 1);
            if (udev_device* node = udev_device_new_from_subsystem_sysname(context, "hidraw", sysname.c_str())) {
                if (const char* syspath = udev_device_get_syspath(node))
                    lastSyspath = syspath;
                udev_device_unref(node);
            }
        }
        complete = complete && !lastSyspath.empty();
        listed.push_back({lastSyspath, info});
    }
    udev_unref(context);
    return complete;
}

} // namespace

struct HidapiBackend::Watcher {
    std::function<void()> onChange;
    EventLoop* loop = EventLoop::Current(); // where the monitor is watched
    bool system = false;
    // The monitor's start, the baseline, the known ports and the removed paths:
    // a scan may run on any thread.
    std::mutex mutex;
    bool monitorTried = false;
    udev* udevCtx = nullptr;
    udev_monitor* monitor = nullptr;
    std::unique_ptr<LoopRegistration> notifier; // the monitor's descriptor while watched
    detail::ScanPoller poller;
    bool polling = false;
    // While nobody watches, the latest scan: what the first comparing scan measures against.
    std::optional<std::vector<HidDeviceInfo>> lastScan;
    std::vector<std::string> removed;
    // The latest full scan's devices by path, whose ports the next one takes over,
    // less the nodes udev told were removed since.
    std::shared_ptr<const detail::KnownDevices> known;
    std::unordered_set<std::string> forgotten; // node names are reused: this stays small

    // What a full enumeration would list now, in its order, kept from the monitor's
    // events. Not valid before the first full scan, nor after an event that could
    // not be read whole or may have been lost: the next scan enumerates again.
    using Listed = ListedNode;
    std::vector<Listed> listed;
    bool listedValid = false;
    // Events received so far: a full scan during which one came (and may have been
    // passed over, the list not being valid) does not make its list the valid one.
    std::uint64_t eventsReceived = 0;

    void EraseListedLocked(const std::string& node)
    {
        std::erase_if(listed, [&node](const Listed& l) { return l.info.path == node; });
    }

    void ApplyLocked(udev_device* d)
    {
        const char* subsystem = udev_device_get_subsystem(d);
        if (subsystem && std::string_view(subsystem) != "hidraw")
            return;
        const char* action = udev_device_get_action(d);
        const char* node = udev_device_get_devnode(d);
        if (!action || !node) {
            listedValid = false;
            return;
        }
        const std::string_view what(action);
        if (what == "remove") {
            removed.emplace_back(node);
            forgotten.emplace(node);
            EraseListedLocked(node);
            return;
        }
        if (what != "add" && what != "change") {
            listedValid = false; // a move or the like: the list cannot follow it
            return;
        }
        if (!listedValid)
            return; // the next scan enumerates anyway
        std::vector<HidDeviceInfo> entries;
        const auto read = detail::ReadNodeEntries(d, entries);
        if (read == detail::NodeRead::Unreadable) {
            listedValid = false;
            return;
        }
        // A node number handed on without its removal seen: the old device goes.
        EraseListedLocked(node);
        if (read == detail::NodeRead::NotListed)
            return;
        const std::string syspath = udev_device_get_syspath(d);
        auto at = std::upper_bound(listed.begin(), listed.end(), syspath, [](const std::string& s, const Listed& l) {
            return detail::SyspathBefore(s, l.syspath);
        });
        for (auto& e : entries)
            at = std::next(listed.insert(at, Listed{syspath, std::move(e)}));
    }

    // Applies every queued event. A receive that fails for another reason than an
    // empty queue lost events (the socket's buffer overran): the list is not trusted.
    void DrainLocked()
    {
        if (!monitor)
            return;
        for (;;) {
            errno = 0;
            udev_device* d = udev_monitor_receive_device(monitor);
            if (!d) {
                if (errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    listedValid = false;
                return;
            }
            ++eventsReceived;
            ApplyLocked(d);
            udev_device_unref(d);
        }
    }

    // Starts receiving udev events, once. It runs before the first scan, so a device
    // that arrives between that scan and the first Watch is still told of.
    void StartMonitor(const std::string& udevControlPath)
    {
        std::lock_guard lock(mutex);
        if (monitorTried)
            return;
        monitorTried = true;
        // Without a udev daemon the monitor can be made but never delivers: scan instead.
        if (!UdevDaemonListens(udevControlPath))
            return;
        udevCtx = udev_new();
        if (!udevCtx)
            return;
        monitor = udev_monitor_new_from_netlink(udevCtx, "udev");
        if (monitor && (udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) < 0 ||
                        udev_monitor_enable_receiving(monitor) < 0)) {
            udev_monitor_unref(monitor);
            monitor = nullptr;
        }
    }

    ~Watcher()
    {
        notifier.reset();
        if (monitor)
            udev_monitor_unref(monitor);
        if (udevCtx)
            udev_unref(udevCtx);
    }
};

HidapiBackend::HidapiBackend() : HidapiBackend(Options{}) {}

HidapiBackend::HidapiBackend(Options options) : options_(std::move(options)), watcher_(std::make_unique<Watcher>())
{
    detail::EnsureHidapiInit();
}

HidapiBackend::~HidapiBackend() = default;

std::vector<HidDeviceInfo> HidapiBackend::Scan()
{
    auto& w = *watcher_;
    w.StartMonitor(options_.udevControlPath);
    Utf8OnThisThread utf8;
    std::shared_ptr<const detail::KnownDevices> known;
    std::uint64_t eventsBefore = 0;
    {
        std::lock_guard lock(w.mutex);
        w.DrainLocked();
        eventsBefore = w.eventsReceived;
        if (w.monitor && w.listedValid) {
            std::vector<HidDeviceInfo> list;
            list.reserve(w.listed.size());
            for (const auto& l : w.listed)
                list.push_back(l.info);
            if (!w.polling)
                w.lastScan = list;
            return list;
        }
        // A node udev told was removed may hold a device on another port now, even
        // one with the same attributes: its port is asked again.
        if (w.known && !w.forgotten.empty()) {
            auto pruned = std::make_shared<detail::KnownDevices>(*w.known);
            for (const auto& path : w.forgotten)
                pruned->erase(path);
            w.known = std::move(pruned);
        }
        w.forgotten.clear();
        known = w.known;
    }
    std::vector<HidDeviceInfo> scan = detail::HidapiScan(known.get());
    auto next = std::make_shared<detail::KnownDevices>();
    next->reserve(scan.size());
    for (const auto& info : scan)
        next->emplace(info.path, info);
    // Events from here on are applied to this scan's list: where to insert a node
    // that comes is told by the syspaths of the listed ones.
    std::vector<ListedNode> listed;
    bool complete = false;
    if (w.monitor) {
        listed.reserve(scan.size());
        complete = SyspathsOf(scan, listed);
    }
    std::lock_guard lock(w.mutex);
    w.known = std::move(next);
    if (w.monitor && w.eventsReceived == eventsBefore) {
        w.listed = std::move(listed);
        w.listedValid = complete;
    }
    if (!w.polling)
        w.lastScan = scan;
    return scan;
}

// Only a refusal is a permission problem; a node that went away is not.
std::unique_ptr<HidHandle> HidapiBackend::Open(const std::string& path, OpenError* error)
{
    return OpenNode(path, O_RDWR, error);
}

// A handle of its own for the reader, so a check-in can end its wait at once.
std::unique_ptr<HidHandle> HidapiBackend::OpenReader(const std::string& path, OpenError* error)
{
    return OpenNode(path, O_RDONLY | O_NONBLOCK, error);
}

std::vector<std::string> HidapiBackend::TakeRemovedPaths()
{
    std::lock_guard lock(watcher_->mutex);
    return std::exchange(watcher_->removed, {});
}

bool HidapiBackend::HasSystemNotifications() const
{
    return watcher_->system;
}

void HidapiBackend::Watch(std::function<void()> onChange)
{
    auto& w = *watcher_;
    w.onChange = std::move(onChange);
    if (!w.onChange) {
        w.poller.Stop();
        {
            std::lock_guard lock(w.mutex);
            w.polling = false;
        }
        w.notifier.reset();
        return;
    }

    w.StartMonitor(options_.udevControlPath);
    if (w.monitor && !w.notifier) {
        if (!w.loop)
            w.loop = &CurrentLoop();
        w.notifier = w.loop->Watch(udev_monitor_get_fd(w.monitor), [&w] {
            // Apply all queued events, then report once.
            {
                Utf8OnThisThread utf8;
                std::lock_guard lock(w.mutex);
                w.DrainLocked();
            }
            if (w.onChange)
                w.onChange();
        });
    }
    if (w.notifier) {
        w.system = true;
        return;
    }

    // The baseline is the scan the caller has seen, so a device that came after it is a difference.
    w.system = false;
    std::optional<std::vector<HidDeviceInfo>> seen;
    {
        std::lock_guard lock(w.mutex);
        seen = std::move(w.lastScan);
        w.lastScan.reset();
    }
    w.poller.SetBaseline(seen ? *seen : Scan());
    {
        std::lock_guard lock(w.mutex);
        w.polling = true;
    }
    w.poller.Start([this] { return Scan(); },
                   [&w] {
                       if (w.onChange)
                           w.onChange();
                   },
                   options_.rescanIntervalMs);
}

} // namespace tessaro::hid
