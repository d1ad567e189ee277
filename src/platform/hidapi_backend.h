#pragma once
#include "platform/hid_backend.h"

#include <QObject>

#include <memory>

namespace tessaro::hid {

// The system's HID devices through hidapi. Changes are learnt from the udev
// monitor on Linux; where none can be opened (containers, no udev daemon) the
// device set is scanned about once a second instead. A Windows build hooks the
// device-change broadcast of the application's windows.
class HidapiBackend final : public HidBackend {
public:
    HidapiBackend();
    ~HidapiBackend() override;

    std::vector<HidDeviceInfo> Scan() override;
    std::unique_ptr<HidHandle> Open(const std::string& path, OpenError* error) override;
    void Watch(std::function<void()> onChange) override;
    std::vector<std::string> TakeRemovedPaths() override;

    // True when changes come from the system, false when the backend polls.
    bool HasSystemNotifications() const;

private:
    struct Watcher;
    std::unique_ptr<Watcher> watcher_;
};

} // namespace tessaro::hid
