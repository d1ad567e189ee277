#pragma once
#include "platform/hid_backend.h"
#include "platform/thread_post.h"
#include "sim/sim_device.h"

#include <atomic>

#include <map>
#include <memory>
#include <string>
#include <thread>

namespace tessaro::sim {

// A HID backend whose devices are attached and removed by the program itself
// (tests, demo mode). Each attach or removal is announced like a system change:
// queued, and handled when the event loop runs (none are queued before a loop is known).
class SimBackend final : public hid::HidBackend {
public:
    SimBackend();
    ~SimBackend() override;

    // Attaches a device; its path is made up here and returned. A null device
    // stands for any other HID device (a keyboard), whose reports all fail.
    // A path may be given, to model a node number handed on to the next device.
    std::string Attach(hid::HidDeviceInfo attributes, std::shared_ptr<SimDevice> device, std::string path = {});
    void Remove(const std::string& path);
    bool IsAttached(const std::string& path) const;
    // Makes opening a device fail, as for a node without access rights.
    void SetOpenError(const std::string& path, hid::OpenError error);

    // How many times a scan was made (benchmarks, tests).
    int ScanCount() const { return scans_; }

    std::vector<hid::HidDeviceInfo> Scan() override;
    std::unique_ptr<hid::HidHandle> Open(const std::string& path, hid::OpenError* error) override;
    void Watch(std::function<void()> onChange) override;
    std::vector<std::string> TakeRemovedPaths() override;

private:
    struct Entry {
        hid::HidDeviceInfo info;
        std::shared_ptr<SimDevice> device;
        std::shared_ptr<std::atomic<bool>> attached;
        hid::OpenError openError = hid::OpenError::None;
    };
    void Announce();
    void RemoveIfAttached(const std::string& path, const std::weak_ptr<std::atomic<bool>>& attached);

    std::vector<Entry> entries_;
    std::function<void()> onChange_;
    std::vector<std::string> removed_;
    // The loop changes are told on: the one current where the backend is made, or
    // (made on a thread with none, as demo devices may be) where it is watched.
    void TakeLoop(EventLoop& loop);
    std::unique_ptr<ThreadPost> context_;
    std::thread::id owner_;
    int next_ = 1;
    int scans_ = 0;
};

} // namespace tessaro::sim
