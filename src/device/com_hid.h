#pragma once
#include "device/device_channel.h"
#include "device/status.h"
#include "platform/hid_controller.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaro {

class Clock;
class DebugLog;

// Which devices this tool offers.
inline constexpr std::uint16_t kTessaroVendorId = 0x16C0;
inline constexpr std::uint16_t kTessaroProductId = 0x2AA5;
inline constexpr std::uint16_t kTessaroVersion = 0x4320;
inline constexpr const char* kSerialMissing = "SERIAL IS MISSING";

// The device registry: the list of matching devices, each under its serial text,
// and the one the window chose. Everything runs on the UI thread. Frames go through
// a session's own channel on a handle opened for its unit, never through the list.
class TComHid {
public:
    static constexpr std::size_t kReportSize = 64;
    static constexpr std::size_t kDeviceBufferSize = 256;
    static constexpr std::size_t kPieceSize = 60;

    struct Entry {
        std::string text; // serial text, 8-bit
        hid::HidDevicePtr device;
    };

    // Runs on the event loop current on the thread that makes it.
    TComHid(std::shared_ptr<hid::HidBackend> backend, Clock& clock, DebugLog* log);
    ~TComHid();
    TComHid(const TComHid&) = delete;
    TComHid& operator=(const TComHid&) = delete;

    // -- registry --
    hid::HidController* HidCtrl = nullptr;
    hid::HidDevicePtr CurrentDevice;
    std::function<void()> OnListChanged;
    std::vector<Entry> Devices;

    // The clock its exchanges wait on, for a channel of its own on a listed unit.
    Clock& LinkClock() const { return clock_; }

    // Makes entry `index` the current device; false (and no change) for an index outside the list.
    bool SelectDevice(int index);
    bool HidCtrlEnumerate(const hid::HidDevicePtr& HidDev, int Idx);
    void HidCtrlDeviceChange();
    void HidCtrlDeviceData(hid::HidDevice& HidDev, std::uint8_t ReportID, const std::uint8_t* Data, std::uint16_t Size);

    // While held, device changes do not rebuild the list; the last one is applied when released.
    void HoldDeviceChanges();
    void ReleaseDeviceChanges();
    bool DeviceChangesHeld() const { return holds_ > 0; }

private:
    void Rebuild();

    Clock& clock_;
    DebugLog* log_;
    std::unique_ptr<hid::HidController> controller_; // HidCtrl
    // During a rebuild: the listed devices kept checked out, with their texts.
    std::unordered_map<const hid::HidDevice*, Entry> kept_;
    int holds_ = 0;
    bool pendingChange_ = false;
};

} // namespace tessaro
