#include "device/com_hid.h"

#include "common/ansi.h"
#include "common/clock.h"
#include "common/debug_log.h"

#include <algorithm>
#include <cstring>

namespace tessaro {

TComHid::TComHid(std::shared_ptr<hid::HidBackend> backend, Clock& clock, DebugLog* log) : clock_(clock), log_(log)
{
    // The controller queues its first change notification as it is created.
    controller_ = std::make_unique<hid::HidController>(std::move(backend));
    HidCtrl = controller_.get();
    HidCtrl->OnEnumerate = [this](const hid::HidDevicePtr& dev, int idx) { return HidCtrlEnumerate(dev, idx); };
    HidCtrl->OnDeviceChange = [this] { HidCtrlDeviceChange(); };
    // Without a log nobody looks at input reports, so no device is read (the command line).
    if (log_)
        HidCtrl->OnDeviceData = [this](hid::HidDevice& dev, std::uint8_t id, const std::uint8_t* data,
                                       std::uint16_t size) { HidCtrlDeviceData(dev, id, data, size); };
    if (log_)
        HidCtrl->OnReportsDropped = [this](hid::HidDevice&, std::uint64_t count) {
            log_->AddLine("(" + std::to_string(count) + " input reports dropped: the reader's queue was full)");
        };
}

TComHid::~TComHid()
{
    // Cleared first, so that nothing happening during teardown calls back into an owner that may
    // be going away as well.
    OnListChanged = nullptr;
    Devices.clear();
    CurrentDevice.reset();
}

bool TComHid::SelectDevice(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= Devices.size())
        return false;
    // A reference of its own: Rebuild does not reset it, whereas an index is only good until the
    // next rebuild.
    CurrentDevice = Devices[static_cast<std::size_t>(index)].device;
    return true;
}

bool TComHid::HidCtrlEnumerate(const hid::HidDevicePtr& HidDev, int Idx)
{
    if (HidDev->VendorID() != kTessaroVendorId || HidDev->ProductID() != kTessaroProductId ||
        HidDev->Version() != kTessaroVersion)
        return true;
    if (auto it = kept_.find(HidDev.get()); it != kept_.end()) {
        Devices.push_back(std::move(it->second));
        kept_.erase(it);
        return true;
    }
    hid::HidDevicePtr dev;
    if (!HidCtrl->CheckOutByIndex(dev, Idx))
        return true;
    std::string text = Utf16ToAnsi(dev->SerialNumber());
    if (text.empty())
        text = kSerialMissing;
    if (log_ && dev->LastOpenError() == hid::OpenError::AccessDenied)
        log_->AddLine("No access to device " + text + ": install the udev rule 70-tessaro-update.rules");
    Devices.push_back({std::move(text), std::move(dev)});
    return true;
}

void TComHid::HidCtrlDeviceChange()
{
    if (holds_ > 0) {
        // A flag, not a count: however many changes arrive during a hold, one rebuild covers them.
        pendingChange_ = true;
        return;
    }
    Rebuild();
}

void TComHid::Rebuild()
{
    // Only devices gone or not fully open are checked in (and out again, if still
    // there): the others keep their handles and readers, so a rebuild costs what
    // changed, not what is listed. The walk keeps the controller's order.
    std::vector<hid::HidDevicePtr> stale;
    for (auto& e : Devices) {
        if (HidCtrl->StaysCheckedOut(*e.device))
            kept_.emplace(e.device.get(), std::move(e));
        else
            stale.push_back(std::move(e.device));
    }
    Devices.clear();
    HidCtrl->CheckIn(stale);
    HidCtrl->Enumerate();
    // A kept device the walk did not reach is not listed, so it is not kept either.
    stale.clear();
    for (auto& [device, entry] : kept_)
        stale.push_back(std::move(entry.device));
    kept_.clear();
    HidCtrl->CheckIn(stale);
    if (OnListChanged)
        OnListChanged();
}

void TComHid::HoldDeviceChanges()
{
    ++holds_;
}

void TComHid::ReleaseDeviceChanges()
{
    // Holds nest: after two holds the first release only lowers the count to 1, and the second
    // lets the change through. A release without a hold is ignored and does not take the count
    // below zero.
    if (holds_ == 0 || --holds_ > 0)
        return;
    if (pendingChange_) {
        pendingChange_ = false;
        // Through the controller, so the rebuild runs from the event loop and is not re-entered.
        HidCtrl->QueueDeviceChange();
    }
}

void TComHid::HidCtrlDeviceData(hid::HidDevice&, std::uint8_t, const std::uint8_t* Data, std::uint16_t Size)
{
    if (!log_)
        return;
    log_->AddLine("Plain: " + std::to_string(Size));
    log_->HexDump(Data, Size);
}

} // namespace tessaro
