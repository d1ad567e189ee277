#include "platform/hidapi_backend.h"

#include <hidapi.h>

#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string_view>
#include <utility>

#if defined(__linux__)
#include <QSocketNotifier>
#include <libudev.h>
#include <unistd.h>
#endif
#if defined(_WIN32)
#include "platform/win_device_change.h"
#endif

namespace tessaro::hid {
namespace {

void EnsureInit()
{
    static std::once_flag once;
    std::call_once(once, [] { hid_init(); });
}

std::u16string FromWide(const wchar_t* w)
{
    std::u16string out;
    if (w == nullptr)
        return out;
    for (; *w != 0; ++w) {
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
    explicit HidapiHandle(hid_device* dev) : dev_(dev) {}
    ~HidapiHandle() override { hid_close(dev_); }

    bool SetFeature(const std::uint8_t* buf, std::size_t len) override
    {
        return hid_send_feature_report(dev_, buf, len) >= 0;
    }
    bool GetFeature(std::uint8_t* buf, std::size_t len) override
    {
        return hid_get_feature_report(dev_, buf, len) >= 0;
    }
    int ReadInput(std::uint8_t* buf, std::size_t len, int timeoutMs) override
    {
        return hid_read_timeout(dev_, buf, len, timeoutMs);
    }

private:
    hid_device* dev_;
};

std::vector<std::string> Paths(const std::vector<HidDeviceInfo>& scan)
{
    std::vector<std::string> p;
    for (const auto& i : scan)
        p.push_back(i.path);
    std::sort(p.begin(), p.end());
    return p;
}

} // namespace

struct HidapiBackend::Watcher {
    std::function<void()> onChange;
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
    std::vector<std::string> lastPaths;
    std::vector<std::string> removed;

    ~Watcher()
    {
#if defined(__linux__)
        notifier.reset();
        if (monitor)
            udev_monitor_unref(monitor);
        if (udevCtx)
            udev_unref(udevCtx);
#endif
    }
};

HidapiBackend::HidapiBackend() : watcher_(std::make_unique<Watcher>())
{
    EnsureInit();
}

HidapiBackend::~HidapiBackend() = default;

std::vector<HidDeviceInfo> HidapiBackend::Scan()
{
    std::vector<HidDeviceInfo> out;
    hid_device_info* list = hid_enumerate(0, 0);
    for (auto* i = list; i != nullptr; i = i->next) {
        HidDeviceInfo info;
        info.path = i->path ? i->path : "";
        info.vendorId = i->vendor_id;
        info.productId = i->product_id;
        info.version = i->release_number;
        info.serial = FromWide(i->serial_number);
        out.push_back(std::move(info));
    }
    hid_free_enumeration(list);
    return out;
}

std::unique_ptr<HidHandle> HidapiBackend::Open(const std::string& path, OpenError* error)
{
    errno = 0;
    hid_device* dev = hid_open_path(path.c_str());
    if (dev == nullptr) {
        if (error) {
#if defined(__linux__)
            *error = (errno == EACCES || errno == EPERM || access(path.c_str(), R_OK | W_OK) != 0)
                         ? OpenError::AccessDenied
                         : OpenError::Other;
#else
            *error = OpenError::Other;
#endif
        }
        return nullptr;
    }
    if (error)
        *error = OpenError::None;
    return std::make_unique<HidapiHandle>(dev);
}

std::vector<std::string> HidapiBackend::TakeRemovedPaths()
{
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
        w.poll.stop();
#if defined(__linux__)
        if (w.notifier)
            w.notifier->setEnabled(false);
#endif
        return;
    }

#if defined(__linux__)
    if (!w.udevCtx)
        w.udevCtx = udev_new();
    if (w.udevCtx && !w.monitor) {
        w.monitor = udev_monitor_new_from_netlink(w.udevCtx, "udev");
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
                    if (action && node && std::string_view(action) == "remove")
                        w.removed.emplace_back(node);
                    udev_device_unref(d);
                }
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
    if (!w.filter)
        w.filter = std::make_unique<WinDeviceChangeFilter>([&w] {
            if (w.onChange)
                w.onChange();
        });
    w.system = true;
    return;
#endif

    // No system notification: compare scans once a second and report a difference.
    w.system = false;
    w.lastPaths = Paths(Scan());
    if (!w.poll.isActive()) {
        QObject::disconnect(&w.poll, nullptr, nullptr, nullptr);
        QObject::connect(&w.poll, &QTimer::timeout, &w.context, [this, &w] {
            auto now = Paths(Scan());
            if (now != w.lastPaths) {
                w.lastPaths = std::move(now);
                if (w.onChange)
                    w.onChange();
            }
        });
        w.poll.start(1000);
    }
}

} // namespace tessaro::hid
