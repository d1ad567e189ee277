#pragma once
#include "platform/hid_backend.h"
#include "platform/input_reader.h"
#include "platform/thread_post.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tessaro::hid {

class HidController;

// One HID device interface known to the controller. The object keeps its identity
// while the device is present; a gone device is marked unplugged and its handles
// are closed, so holders of a reference can still ask it and get failures back.
class HidDevice : public std::enable_shared_from_this<HidDevice> {
public:
    explicit HidDevice(HidDeviceInfo info);
    ~HidDevice();
    HidDevice(const HidDevice&) = delete;
    HidDevice& operator=(const HidDevice&) = delete;

    std::uint16_t VendorID() const { return info_.vendorId; }
    std::uint16_t ProductID() const { return info_.productId; }
    std::uint16_t Version() const { return info_.version; }
    const std::string& Path() const { return info_.path; }
    const std::string& Port() const { return info_.port; } // empty when unknown
    // At most 254 UTF-16 characters, up to the first zero; empty when there is none.
    std::u16string SerialNumber() const;

    bool IsPluggedIn() const { return plugged_; }
    bool IsCheckedOut() const { return checkedOut_; }
    // Why the last check-out could not open the device (None when it could).
    OpenError LastOpenError() const { return openError_; }

    // 64-byte feature reports; fail unless the device is plugged in, checked out and open.
    bool SetFeature(const std::uint8_t* buf, std::size_t len);
    bool GetFeature(std::uint8_t* buf, std::size_t len);

private:
    friend class HidController;
    void CloseHandles();

    HidDeviceInfo info_;
    bool plugged_ = true;
    bool checkedOut_ = false;
    OpenError openError_ = OpenError::None;
    std::unique_ptr<HidHandle> handle_;
    std::unique_ptr<InputReader> reader_;
};

using HidDevicePtr = std::shared_ptr<HidDevice>;

// Keeps the list of all HID devices present, tells of changes, hands devices out
// and reads input reports of the devices handed out. Lives on the UI thread.
class HidController {
public:
    // Runs on the loop current on the thread that makes it.
    explicit HidController(std::shared_ptr<HidBackend> backend);
    HidController(std::shared_ptr<HidBackend> backend, EventLoop& loop);
    ~HidController();
    HidController(const HidController&) = delete;
    HidController& operator=(const HidController&) = delete;

    // Fired once after creation when the event loop runs, then whenever a scan
    // after a system notification finds a device gone or a new one.
    std::function<void()> OnDeviceChange;
    // Called by Enumerate for each plugged-in device with its list index; false stops.
    std::function<bool(const HidDevicePtr& device, int index)> OnEnumerate;
    // Input report of a checked-out device, delivered on the UI thread.
    std::function<void(HidDevice& device, std::uint8_t reportId, const std::uint8_t* data, std::uint16_t size)>
        OnDeviceData;
    // Reports of a checked-out device that its reader's full queue could not take,
    // told on the UI thread at the point of the stream where they went missing.
    std::function<void(HidDevice& device, std::uint64_t count)> OnReportsDropped;
    // How many read reports each reader holds for the UI thread (devices checked out later).
    void SetInputQueueLength(std::size_t reports) { inputQueueLength_ = reports; }

    void Enumerate();
    bool CheckOutByIndex(HidDevicePtr& device, int index);
    void CheckIn(HidDevicePtr& device);
    // Checks several devices in, letting their readers stop side by side.
    void CheckIn(std::vector<HidDevicePtr>& devices);
    // Whether a checked-out device is still present with all it was opened for
    // (its handle, and its reader where reports are read), so a list rebuild may
    // keep it as it is instead of checking it in and out again.
    bool StaysCheckedOut(const HidDevice& device) const;

    // A handle of its own on a device, for a thread that alone talks to that device;
    // the controller never touches it. Null (and why in `error`) when it cannot be opened.
    std::unique_ptr<HidHandle> OpenHandle(const HidDevice& device, OpenError* error);

    int Count() const { return static_cast<int>(devices_.size()); }
    HidDevicePtr At(int index) const;

    // Queues a notification that fires whether or not the device set changed.
    void QueueDeviceChange();

    // Entry point for the platform's word that devices changed.
    void SystemDeviceChange();

private:
    friend class InputReader;
    bool Rescan();
    void Fire();
    void MarkUnplugged(HidDevice& device);
    void Deliver(const HidDevicePtr& device, const std::vector<std::uint8_t>& report);
    void Deliver(const HidDevicePtr& device, const InputReader::Entry& entry);
    // Hands over the reports the device's reader has read but not yet delivered.
    void DeliverPending(const HidDevicePtr& device);

    std::shared_ptr<HidBackend> backend_;
    std::vector<HidDevicePtr> devices_;
    bool handling_ = false;
    bool missed_ = false;
    std::size_t inputQueueLength_ = InputReader::kDefaultMaxQueued;
    // The readers' hand-overs to the UI thread and the queued notifications, which
    // are dropped when the controller goes.
    ThreadPost posts_;
};

} // namespace tessaro::hid
