#pragma once
// The parts of the hidapi backend that every platform shares: the library's
// start-up, its scan, a handle on an open hidapi device, and the scan-comparing
// fallback for systems that tell of no device change.
#include "platform/hid_backend.h"

#include "common/event_loop.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

struct hid_device_;

namespace tessaro::hid::detail {

void EnsureHidapiInit();
std::u16string FromWide(const wchar_t* w);
// Devices of an earlier scan by path, whose USB ports a scan may take over.
using KnownDevices = std::unordered_map<std::string, HidDeviceInfo>;
// A device still on its node with the same attributes keeps the port it was
// found at: asking udev costs a walk of sysfs for every device at every scan.
std::vector<HidDeviceInfo> HidapiScan(const KnownDevices* known = nullptr);

class HidapiHandle final : public HidHandle {
public:
    explicit HidapiHandle(hid_device_* dev) : dev_(dev) {}
    ~HidapiHandle() override;

    bool SetFeature(const std::uint8_t* buf, std::size_t len) override;
    bool GetFeature(std::uint8_t* buf, std::size_t len) override;
    int ReadInput(std::uint8_t* buf, std::size_t len, int timeoutMs) override;

private:
    hid_device_* dev_;
};

// What makes a scanned device the same one as before.
using DeviceKey = std::tuple<std::string, std::uint16_t, std::uint16_t, std::uint16_t, std::u16string>;
std::vector<DeviceKey> Keys(const std::vector<HidDeviceInfo>& scan);

// Compares scans about every intervalMs and reports a difference. A node handed
// to another device, or a device replugged, keeps its path but not all of its
// attributes.
class ScanPoller {
public:
    // Runs on the loop current where it is made, or else where it is started.
    ScanPoller() : loop_(EventLoop::Current()) {}
    explicit ScanPoller(EventLoop& loop) : loop_(&loop) {}

    // The scan a later difference is measured against.
    void SetBaseline(const std::vector<HidDeviceInfo>& scan) { lastKeys_ = Keys(scan); }
    void Start(std::function<std::vector<HidDeviceInfo>()> scan, std::function<void()> onChange, int intervalMs);
    void Stop() { timer_.reset(); }

private:
    EventLoop* loop_;
    std::unique_ptr<LoopRegistration> timer_;
    std::vector<DeviceKey> lastKeys_;
};

} // namespace tessaro::hid::detail
