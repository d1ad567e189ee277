// The hidapi backend on Windows: hidapi for scanning, feature and input reports;
// word of changes from the device-change broadcast of the application's windows.
#include "platform/hidapi_backend.h"
#include "platform/hidapi_common.h"
#include "platform/windows/win_device_change.h"

#include <hidapi.h>

#include <utility>

namespace tessaro::hid {

// The filter's callback holds a reference to this object, which stays at one heap address for the
// backend's life. Members are destroyed in reverse order, so the filter is gone before onChange.
struct HidapiBackend::Watcher {
    std::function<void()> onChange;
    std::unique_ptr<WinDeviceChangeFilter> filter;
};

HidapiBackend::HidapiBackend() : HidapiBackend(Options{}) {}

HidapiBackend::HidapiBackend(Options options) : options_(std::move(options)), watcher_(std::make_unique<Watcher>())
{
    detail::EnsureHidapiInit();
}

HidapiBackend::~HidapiBackend() = default;

std::vector<HidDeviceInfo> HidapiBackend::Scan()
{
    return detail::HidapiScan();
}

std::unique_ptr<HidHandle> HidapiBackend::Open(const std::string& path, OpenError* error)
{
    hid_device* dev = hid_open_path(path.c_str());
    // The caller may pass null for error. A failed open is reported as Other whatever its cause,
    // so a refusal is not told apart from a missing device.
    if (error)
        *error = dev ? OpenError::None : OpenError::Other;
    if (dev == nullptr)
        return nullptr;
    return std::make_unique<detail::HidapiHandle>(dev);
}

std::unique_ptr<HidHandle> HidapiBackend::OpenReader(const std::string& path, OpenError* error)
{
    return Open(path, error);
}

std::vector<std::string> HidapiBackend::TakeRemovedPaths()
{
    return {};
}

bool HidapiBackend::HasSystemNotifications() const
{
    // True from the first Watch on, even after a later Watch with an empty function.
    return watcher_->filter != nullptr;
}

void HidapiBackend::Watch(std::function<void()> onChange)
{
    auto& w = *watcher_;
    w.onChange = std::move(onChange);
    // The filter is installed once and kept; later calls only swap onChange, and an empty one
    // silences it.
    if (!w.filter)
        w.filter = std::make_unique<WinDeviceChangeFilter>([&w] {
            if (w.onChange)
                w.onChange();
        });
}

} // namespace tessaro::hid
