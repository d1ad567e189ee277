/*
 * Lists, opens and watches HID devices through hidapi, and on Linux reads input reports from the
 * hidraw node directly. Opening yields handles that own what they opened and release it when
 * destroyed. Watch arms one source of change, either a system notification or a timer that
 * compares scans, and each ends in the same stored callback. Paths that udev reports as removed
 * gather in the Watcher until TakeRemovedPaths collects them, so a device that left and came back
 * between two scans can still be told apart.
 */
#include "platform/hidapi_backend.h"
#include "platform/usb_port.h"

#include <hidapi.h>

#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <tuple>
#include <utility>

#if defined(__linux__)
#include <QSocketNotifier>
#include <fcntl.h>
#include <libudev.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#endif
#if defined(_WIN32)
#include "platform/win_device_change.h"
#endif

namespace tessaro::hid {
namespace {

void EnsureInit()
{
    // The flag is shared by the whole process, so several backends still initialise hidapi once.
    static std::once_flag once;
    std::call_once(once, [] { hid_init(); });
}

std::u16string FromWide(const wchar_t* w)
{
    std::u16string out;
    if (w == nullptr)
        return out;
    for (; *w != 0; ++w) {
        // Where wchar_t is 32 bits wide, a character above 0xFFFF must be split into a surrogate
        // pair. U+1F600 less 0x10000 is 0xF600; its upper bits, 0x3D, give 0xD83D and its low ten
        // bits, 0x200, give 0xDE00. With a 16-bit wchar_t the units are already UTF-16 and pass
        // through unchanged.
        auto c = static_cast<char32_t>(*w);
        if (c > 0xFFFF) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

class HidapiHandle final : public HidHandle {
public:
    // Takes ownership of dev, which the destructor closes; nothing else may close it.
    explicit HidapiHandle(hid_device* dev) : dev_(dev) {}
    ~HidapiHandle() override { hid_close(dev_); }

    // A report counts only when it went, or came, whole (report number included):
    // a piece of a Load Buffer lost on the way would let stale bytes be written.
    bool SetFeature(const std::uint8_t* buf, std::size_t len) override
    {
        // hidapi returns -1 on failure, so one comparison catches both an error and a short
        // transfer.
        return hid_send_feature_report(dev_, buf, len) == static_cast<int>(len);
    }
    bool GetFeature(std::uint8_t* buf, std::size_t len) override
    {
        return hid_get_feature_report(dev_, buf, len) == static_cast<int>(len);
    }
    int ReadInput(std::uint8_t* buf, std::size_t len, int timeoutMs) override
    {
        // CanCancelRead stays false for this handle, so callers should pass a finite timeout: a
        // negative one blocks until a report arrives or the read fails.
        return hid_read_timeout(dev_, buf, len, timeoutMs);
    }

private:
    hid_device* dev_;
};

#if defined(__linux__)
// An errno of 0, left when a library call fails without setting one, ends up as Other.
OpenError FromErrno(int error)
{
    switch (error) {
    case EACCES:
    case EPERM:
        return OpenError::AccessDenied;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        return OpenError::NotFound;
    default:
        return OpenError::Other;
    }
}

// The input side of a hidraw node, read directly: the wait is a poll() on the node
// and on an eventfd that CancelRead signals, so no timer runs while it waits.
class HidrawReader final : public HidHandle {
public:
    // Owns both descriptors from here on.
    HidrawReader(int fd, int cancelFd) : fd_(fd), cancelFd_(cancelFd) {}
    ~HidrawReader() override
    {
        close(fd_);
        close(cancelFd_);
    }

    bool SetFeature(const std::uint8_t*, std::size_t) override { return false; }
    bool GetFeature(std::uint8_t*, std::size_t) override { return false; }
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
            // Cancellation is tested before data, so a cancelled read returns 0 even when a report
            // is waiting in the node.
            if (r == 0 || fds[1].revents != 0)
                return 0;
            // Tested before the hang-up case, so a report still readable on a closing node is
            // fetched first.
            if (fds[0].revents & POLLIN) {
                const ssize_t n = read(fd_, buf, len);
                if (n > 0)
                    return static_cast<int>(n);
                // The node is opened non-blocking, so a wake-up that yields no data returns here
                // and goes back to waiting.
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
#endif

// What makes a scanned device the same one as before.
using DeviceKey = std::tuple<std::string, std::uint16_t, std::uint16_t, std::uint16_t, std::u16string>;

std::vector<DeviceKey> Keys(const std::vector<HidDeviceInfo>& scan)
{
    std::vector<DeviceKey> keys;
    keys.reserve(scan.size());
    for (const auto& i : scan)
        keys.emplace_back(i.path, i.vendorId, i.productId, i.version, i.serial);
    // Sorted so that a scan listing the same devices in another order compares equal.
    std::sort(keys.begin(), keys.end());
    return keys;
}

} // namespace

struct HidapiBackend::Watcher {
    std::function<void()> onChange;
    // Receiver of the signal connections.
    QObject context;
    bool system = false;
#if defined(__linux__)
    udev* udevCtx = nullptr;
    udev_monitor* monitor = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
#endif
#if defined(_WIN32)
    std::unique_ptr<WinDeviceChangeFilter> filter;
#endif
    QTimer poll;
    std::vector<DeviceKey> lastKeys;
    std::vector<std::string> removed;

    ~Watcher()
    {
#if defined(__linux__)
        // The notifier watches the monitor's descriptor, so it must go before the monitor is
        // released.
        notifier.reset();
        if (monitor)
            udev_monitor_unref(monitor);
        if (udevCtx)
            udev_unref(udevCtx);
#endif
    }
};

HidapiBackend::HidapiBackend() : HidapiBackend(Options{}) {}

HidapiBackend::HidapiBackend(Options options) : options_(std::move(options)), watcher_(std::make_unique<Watcher>())
{
    EnsureInit();
}

// Defined here because destroying the unique_ptr needs the complete Watcher type.
HidapiBackend::~HidapiBackend() = default;

std::vector<HidDeviceInfo> HidapiBackend::Scan()
{
    std::vector<HidDeviceInfo> out;
    hid_device_info* list = hid_enumerate(0, 0);
    for (auto* i = list; i != nullptr; i = i->next) {
        HidDeviceInfo info;
        // Constructing a std::string from a null pointer is undefined, so a missing path becomes
        // an empty one.
        info.path = i->path ? i->path : "";
        info.vendorId = i->vendor_id;
        info.productId = i->product_id;
        info.version = i->release_number;
        info.serial = FromWide(i->serial_number);
        info.port = UsbPortOfNode(info.path);
        out.push_back(std::move(info));
    }
    // The strings were copied into out above, so the list can go.
    hid_free_enumeration(list);
    return out;
}

std::unique_ptr<HidHandle> HidapiBackend::Open(const std::string& path, OpenError* error)
{
    // Cleared first so that a value left by an earlier call is not taken as the reason for this
    // failure.
    errno = 0;
    hid_device* dev = hid_open_path(path.c_str());
    const int openErrno = errno;
    if (dev == nullptr) {
        if (error) {
#if defined(__linux__)
            // Only a refusal is a permission problem; a node that went away is not.
            *error = FromErrno(openErrno);
#else
            (void)openErrno;
            *error = OpenError::Other;
#endif
        }
        return nullptr;
    }
    if (error)
        *error = OpenError::None;
    return std::make_unique<HidapiHandle>(dev);
}

std::unique_ptr<HidHandle> HidapiBackend::OpenReader(const std::string& path, OpenError* error)
{
#if defined(__linux__)
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (error)
            *error = FromErrno(errno);
        return nullptr;
    }
    const int cancelFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (cancelFd < 0) {
        // No reader owns the node yet, so it has to be closed by hand.
        close(fd);
        if (error)
            *error = OpenError::Other;
        return nullptr;
    }
    if (error)
        *error = OpenError::None;
    return std::make_unique<HidrawReader>(fd, cancelFd);
#else
    return Open(path, error);
#endif
}

std::vector<std::string> HidapiBackend::TakeRemovedPaths()
{
    // Leaves an empty list behind, so each removal is handed over once.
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
    // A null callback pauses watching but keeps the monitor and notifier, so a later call only has
    // to enable them again.
    if (!w.onChange) {
        w.poll.stop();
#if defined(__linux__)
        if (w.notifier)
            w.notifier->setEnabled(false);
#endif
        return;
    }

#if defined(__linux__)
    // Without a udev daemon the monitor can be made but never delivers: scan instead.
    const bool daemon = access(options_.udevControlPath.c_str(), F_OK) == 0;
    if (daemon && !w.udevCtx)
        w.udevCtx = udev_new();
    if (daemon && w.udevCtx && !w.monitor) {
        w.monitor = udev_monitor_new_from_netlink(w.udevCtx, "udev");
        // The filter is set before receiving is enabled, so events of other subsystems don't get
        // queued. If either step fails the monitor is dropped, no notifier is made, and the code
        // falls through to the timer.
        if (w.monitor && (udev_monitor_filter_add_match_subsystem_devtype(w.monitor, "hidraw", nullptr) < 0 ||
                          udev_monitor_enable_receiving(w.monitor) < 0)) {
            udev_monitor_unref(w.monitor);
            w.monitor = nullptr;
        }
        if (w.monitor) {
            w.notifier = std::make_unique<QSocketNotifier>(udev_monitor_get_fd(w.monitor), QSocketNotifier::Read);
            QObject::connect(w.notifier.get(), &QSocketNotifier::activated, &w.context, [&w] {
                // Drain all queued events, then report once.
                while (udev_device* d = udev_monitor_receive_device(w.monitor)) {
                    const char* action = udev_device_get_action(d);
                    const char* node = udev_device_get_devnode(d);
                    // The node string belongs to the device object, so it is copied before the
                    // unref below. Other actions leave no path behind and only lead to the
                    // callback.
                    if (action && node && std::string_view(action) == "remove")
                        w.removed.emplace_back(node);
                    udev_device_unref(d);
                }
                // Called after the removed paths are stored, so a rescan made inside the callback
                // finds them.
                if (w.onChange)
                    w.onChange();
            });
        }
    }
    if (w.notifier) {
        w.notifier->setEnabled(true);
        w.system = true;
        return;
    }
#elif defined(_WIN32)
    // Hooked once; the lambda looks up onChange when it runs, so a later Watch replaces the
    // callback without a new filter.
    if (!w.filter)
        w.filter = std::make_unique<WinDeviceChangeFilter>([&w] {
            if (w.onChange)
                w.onChange();
        });
    w.system = true;
    return;
#endif

    // No system notification: compare scans and report a difference. A node
    // handed to another device, or a device replugged, keeps its path but not
    // all of its attributes.
    w.system = false;
    // The baseline is taken before the timer starts, so the first tick reports only what changed
    // since this call.
    w.lastKeys = Keys(Scan());
    if (!w.poll.isActive()) {
        // A timer stopped by a null callback keeps its old connection; without this, each tick
        // would scan and compare twice after a restart.
        QObject::disconnect(&w.poll, nullptr, nullptr, nullptr);
        QObject::connect(&w.poll, &QTimer::timeout, &w.context, [this, &w] {
            auto now = Keys(Scan());
            if (now != w.lastKeys) {
                // Stored before the callback, so a tick that fires while the callback pumps events
                // does not report the same change again.
                w.lastKeys = std::move(now);
                if (w.onChange)
                    w.onChange();
            }
        });
        w.poll.start(options_.rescanIntervalMs);
    }
}

} // namespace tessaro::hid
