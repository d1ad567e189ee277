#pragma once
// HID devices on Windows through SetupApi and the HID class driver (HidD_*), with
// no toolkit: listing, opening, feature reports, overlapped input reads that can
// be cancelled, and word of devices coming and going.
#include "platform/hid_backend.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessaro::hid {

class WinHidBackend final : public HidBackend {
public:
    struct Options {
        // How often the list is compared with the last one where the system sends
        // no word of a change.
        std::chrono::milliseconds scanFallback{1000};
        // Off, the fallback alone tells of changes (as on a system that sends no word).
        bool systemNotifications = true;
    };
    WinHidBackend();
    explicit WinHidBackend(Options options);
    ~WinHidBackend() override;
    WinHidBackend(const WinHidBackend&) = delete;
    WinHidBackend& operator=(const WinHidBackend&) = delete;

    std::vector<HidDeviceInfo> Scan() override;
    std::unique_ptr<HidHandle> Open(const std::string& path, OpenError* error) override;
    // Opened for overlapped reads, so that CancelRead ends a waiting read at once.
    std::unique_ptr<HidHandle> OpenReader(const std::string& path, OpenError* error) override;
    // Starts a thread of its own with a message-only window registered for HID
    // interface arrivals and removals, and returns once it watches. onChange runs
    // on the loop current where Watch is called, posted there when the system tells
    // of a change or the fallback scan sees the list change; changes that come
    // while a call is queued are told by that call. Calling it again replaces
    // onChange (and the loop); none is called once the backend is gone.
    void Watch(std::function<void()> onChange) override;
    std::size_t InputReportLength(const std::string& path) override;

private:
    class Watcher;
    Options options_;
    std::unique_ptr<Watcher> watcher_;
};

} // namespace tessaro::hid
