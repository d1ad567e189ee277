#include "platform/hid_controller.h"

#include "platform/input_reader.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace tessaro::hid {

namespace {
constexpr std::size_t kMaxSerialChars = 254;
}

HidDevice::HidDevice(HidDeviceInfo info) : info_(std::move(info)) {}

HidDevice::~HidDevice()
{
    CloseHandles();
}

std::u16string HidDevice::SerialNumber() const
{
    std::u16string s = info_.serial.substr(0, std::min(info_.serial.size(), kMaxSerialChars));
    if (auto zero = s.find(u'\0'); zero != std::u16string::npos)
        s.resize(zero);
    return s;
}

bool HidDevice::SetFeature(const std::uint8_t* buf, std::size_t len)
{
    if (!plugged_ || !checkedOut_ || !handle_ || buf == nullptr)
        return false;
    return handle_->SetFeature(buf, len);
}

bool HidDevice::GetFeature(std::uint8_t* buf, std::size_t len)
{
    if (!plugged_ || !checkedOut_ || !handle_ || buf == nullptr)
        return false;
    return handle_->GetFeature(buf, len);
}

void HidDevice::CloseHandles()
{
    // The reader goes first: it must not be inside a read when its handle closes.
    if (reader_) {
        reader_->Stop();
        reader_.reset();
    }
    handle_.reset();
}

HidController::HidController(std::shared_ptr<HidBackend> backend) : HidController(std::move(backend), CurrentLoop()) {}

HidController::HidController(std::shared_ptr<HidBackend> backend, EventLoop& loop)
    : backend_(std::move(backend)), posts_(loop)
{
    Rescan();
    QueueDeviceChange();
    backend_->Watch([this] { SystemDeviceChange(); });
}

HidController::~HidController()
{
    backend_->Watch(nullptr);
    // All readers are told first so they wind down side by side, then each is joined.
    for (auto& d : devices_)
        if (d->reader_)
            d->reader_->RequestStop();
    for (auto& d : devices_) {
        d->CloseHandles();
        d->checkedOut_ = false;
    }
}

HidDevicePtr HidController::At(int index) const
{
    if (index < 0 || index >= Count())
        return nullptr;
    return devices_[static_cast<std::size_t>(index)];
}

void HidController::Enumerate()
{
    // Work on a snapshot so a handler that checks devices out cannot disturb the walk.
    const auto snapshot = devices_;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        if (!snapshot[i]->IsPluggedIn())
            continue;
        if (OnEnumerate && !OnEnumerate(snapshot[i], static_cast<int>(i)))
            break;
    }
}

bool HidController::CheckOutByIndex(HidDevicePtr& device, int index)
{
    auto d = At(index);
    if (!d || !d->plugged_ || d->checkedOut_)
        return false;
    d->checkedOut_ = true;
    d->openError_ = OpenError::None;
    d->handle_ = backend_->Open(d->Path(), &d->openError_);
    if (d->handle_ && OnDeviceData) {
        OpenError readError = OpenError::None;
        if (auto readHandle = backend_->OpenReader(d->Path(), &readError))
            d->reader_ = std::make_unique<InputReader>(*this, d, std::move(readHandle),
                                                       backend_->InputReportLength(d->Path()), inputQueueLength_);
    }
    device = d;
    return true;
}

std::unique_ptr<HidHandle> HidController::OpenHandle(const HidDevice& device, OpenError* error)
{
    if (!device.plugged_) {
        if (error)
            *error = OpenError::NotFound;
        return nullptr;
    }
    return backend_->Open(device.Path(), error);
}

void HidController::DeliverPending(const HidDevicePtr& device)
{
    if (!device || !device->reader_)
        return;
    for (const auto& entry : device->reader_->TakePending())
        Deliver(device, entry);
}

void HidController::CheckIn(HidDevicePtr& device)
{
    if (!device)
        return;
    auto d = device;
    device.reset();
    // The reader ends before what it read is handed over: a report it took from the
    // node after the hand-over would otherwise be left in its queue and lost.
    if (d->reader_)
        d->reader_->Stop();
    // The handler run here may pump events, even check this device in; d keeps it alive.
    DeliverPending(d);
    d->CloseHandles();
    d->checkedOut_ = false;
    if (!d->plugged_)
        std::erase(devices_, d);
}

void HidController::CheckIn(std::vector<HidDevicePtr>& devices)
{
    // All readers are told first so they wind down side by side; each check-in then
    // waits for its own and hands over what it read.
    for (auto& d : devices)
        if (d && d->reader_)
            d->reader_->RequestStop();
    for (auto& d : devices)
        CheckIn(d);
}

bool HidController::StaysCheckedOut(const HidDevice& device) const
{
    return device.plugged_ && device.checkedOut_ && device.handle_ && (device.reader_ || !OnDeviceData);
}

void HidController::QueueDeviceChange()
{
    posts_.Post([this] { Fire(); });
}

void HidController::SystemDeviceChange()
{
    if (handling_) {
        // No re-entry while a handler runs; the latest state is reported once it returns.
        missed_ = true;
        return;
    }
    if (Rescan())
        Fire();
}

void HidController::Fire()
{
    if (handling_) {
        missed_ = true;
        return;
    }
    handling_ = true;
    if (OnDeviceChange)
        OnDeviceChange();
    handling_ = false;
    if (missed_) {
        missed_ = false;
        posts_.Post([this] { SystemDeviceChange(); });
    }
}

void HidController::MarkUnplugged(HidDevice& device)
{
    device.plugged_ = false;
    // The stopped reader keeps what it read before the device went: its check-in
    // hands that over. Handing it over here would run report handlers inside a scan.
    if (device.reader_)
        device.reader_->Stop();
    device.handle_.reset();
}

bool HidController::Rescan()
{
    const auto present = backend_->Scan();
    const auto removedPaths = backend_->TakeRemovedPaths();
    const std::unordered_set<std::string> removed(removedPaths.begin(), removedPaths.end());
    std::unordered_map<std::string, const HidDeviceInfo*> byPath;
    for (const auto& info : present)
        byPath.emplace(info.path, &info);
    bool changed = false;

    // A device stays only while its path holds the same device: a node that went
    // away, or now shows other attributes, belongs to a device that has gone.
    std::unordered_set<std::string> kept;
    std::vector<HidDevice*> gone;
    for (auto& d : devices_) {
        if (!d->plugged_)
            continue;
        const auto it = byPath.find(d->Path());
        const bool same = it != byPath.end() && removed.count(d->Path()) == 0 &&
                          it->second->vendorId == d->info_.vendorId && it->second->productId == d->info_.productId &&
                          it->second->version == d->info_.version && it->second->serial == d->info_.serial;
        if (same)
            kept.insert(d->Path());
        else
            gone.push_back(d.get());
    }
    // The readers of all gone devices stop side by side.
    for (auto* d : gone)
        if (d->reader_)
            d->reader_->RequestStop();
    for (auto* d : gone)
        MarkUnplugged(*d);
    changed = changed || !gone.empty();
    std::erase_if(devices_, [](const HidDevicePtr& d) { return !d->plugged_ && !d->checkedOut_; });

    for (const auto& info : present) {
        if (kept.insert(info.path).second) {
            devices_.push_back(std::make_shared<HidDevice>(info));
            changed = true;
        }
    }
    return changed;
}

void HidController::Deliver(const HidDevicePtr& device, const InputReader::Entry& entry)
{
    if (!entry.report.empty())
        Deliver(device, entry.report);
    else if (entry.dropped > 0 && OnReportsDropped)
        OnReportsDropped(*device, entry.dropped);
}

void HidController::Deliver(const HidDevicePtr& device, const std::vector<std::uint8_t>& report)
{
    if (report.empty() || !OnDeviceData)
        return;
    const auto size = static_cast<std::uint16_t>(std::min<std::size_t>(report.size() - 1, 0xFFFF));
    OnDeviceData(*device, report[0], report.data() + 1, size);
}

} // namespace tessaro::hid
