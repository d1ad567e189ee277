#pragma once
#include "platform/hid_backend.h"

#include <memory>
#include <string>

namespace tessaro::hid {

// The system's HID devices through hidapi. Changes are learnt from the udev
// monitor on Linux; where no udev daemon runs or no monitor can be opened
// (containers, minimal systems) the device set is scanned about once a second
// instead. A Windows build hooks the
// device-change broadcast of the application's windows.
class HidapiBackend final : public HidBackend {
public:
    struct Options {
        // udev's control socket: a daemon listens on it while it runs; without one the
        // monitor opens but never tells.
        std::string udevControlPath = "/run/udev/control";
        int rescanIntervalMs = 1000;
    };

    HidapiBackend();
    explicit HidapiBackend(Options options);
    ~HidapiBackend() override;

    std::vector<HidDeviceInfo> Scan() override;
    std::unique_ptr<HidHandle> Open(const std::string& path, OpenError* error) override;
    // On Linux the reader reads the hidraw node itself, so a check-in can end its wait at once.
    std::unique_ptr<HidHandle> OpenReader(const std::string& path, OpenError* error) override;
    void Watch(std::function<void()> onChange) override;
    std::vector<std::string> TakeRemovedPaths() override;

    // True when changes come from the system, false when the backend polls.
    bool HasSystemNotifications() const;

private:
    struct Watcher;
    Options options_;
    std::unique_ptr<Watcher> watcher_;
};

} // namespace tessaro::hid
