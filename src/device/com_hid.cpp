#include "device/com_hid.h"

#include "common/ansi.h"
#include "common/clock.h"
#include "diag/debug_log.h"

#include <algorithm>
#include <cstring>

namespace tessaro {

TComHid::TComHid(std::shared_ptr<hid::HidBackend> backend, Clock& clock, DebugLog* log, QObject* owner)
    : QObject(owner), clock_(clock), log_(log)
{
    // The controller queues its first change notification as it is created.
    HidCtrl = new hid::HidController(std::move(backend), this);
    HidCtrl->OnEnumerate = [this](const hid::HidDevicePtr& dev, int idx) { return HidCtrlEnumerate(dev, idx); };
    HidCtrl->OnDeviceChange = [this] { HidCtrlDeviceChange(); };
    // Without a log nobody looks at input reports, so no device is read (the command line).
    if (log_)
        HidCtrl->OnDeviceData = [this](hid::HidDevice& dev, std::uint8_t id, const std::uint8_t* data,
                                       std::uint16_t size) { HidCtrlDeviceData(dev, id, data, size); };
}

TComHid::~TComHid()
{
    OnListChanged = nullptr;
    Devices.clear();
    CurrentDevice.reset();
}

bool TComHid::SelectDevice(int index)
{
    if (index < 0 || static_cast<std::size_t>(index) >= Devices.size())
        return false;
    CurrentDevice = Devices[static_cast<std::size_t>(index)].device;
    return true;
}

bool TComHid::HidCtrlEnumerate(const hid::HidDevicePtr& HidDev, int Idx)
{
    if (HidDev->VendorID() != kTessaroVendorId || HidDev->ProductID() != kTessaroProductId ||
        HidDev->Version() != kTessaroVersion)
        return true;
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
        pendingChange_ = true;
        return;
    }
    Rebuild();
}

void TComHid::Rebuild()
{
    std::vector<hid::HidDevicePtr> listed;
    for (auto& e : Devices)
        listed.push_back(std::move(e.device));
    Devices.clear();
    HidCtrl->CheckIn(listed);
    HidCtrl->Enumerate();
    if (OnListChanged)
        OnListChanged();
}

void TComHid::HoldDeviceChanges()
{
    ++holds_;
}

void TComHid::ReleaseDeviceChanges()
{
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

void TComHid::BeginCommand(std::uint8_t command)
{
    OutReport[0] = 2;
    OutReport[1] = 0;
    OutReport[2] = command;
    OutLength = 3;
}

void TComHid::AppendValue(ValueKind kind, std::uint32_t value)
{
    AppendValue(static_cast<int>(kind), value);
}

void TComHid::AppendValue(int kind, std::uint32_t value)
{
    const int width = kind == 0 ? 1 : kind == 1 ? 2 : kind == 2 ? 4 : 0;
    // A value that does not fit is left out whole, so nothing passes byte 63.
    if (OutLength + width <= static_cast<int>(kReportSize)) {
        for (int i = 0; i < width; ++i)
            OutReport[OutLength + i] = static_cast<std::uint8_t>(value >> (8 * i));
        OutLength = static_cast<std::uint16_t>(OutLength + width);
    }
    OutReport[1] = static_cast<std::uint8_t>(OutLength - 3);
}

void TComHid::AppendBytes(const std::uint8_t* source, int count)
{
    const int room = static_cast<int>(kReportSize) - OutLength;
    const int n = std::clamp(count, 0, std::max(room, 0));
    if (n > 0 && source != nullptr) {
        std::memcpy(OutReport.data() + OutLength, source, static_cast<std::size_t>(n));
        OutLength = static_cast<std::uint16_t>(OutLength + n);
    }
    OutReport[1] = static_cast<std::uint8_t>(OutLength - 3);
}

bool TComHid::SendFrame()
{
    auto dev = CurrentDevice;
    return dev && dev->SetFeature(OutReport.data(), OutReport.size());
}

std::uint16_t TComHid::Transact(std::span<std::uint8_t> answer, std::uint32_t timeLimitMs)
{
    const std::int64_t start = clock_.NowMs();
    // Hold our own reference: a handler cannot release the device mid-exchange.
    auto dev = CurrentDevice;
    if (!dev || !dev->SetFeature(OutReport.data(), OutReport.size()))
        return status::kCommError;

    std::array<std::uint8_t, kReportSize> report{};
    std::size_t gathered = 0;
    for (;;) {
        report.fill(0);
        report[0] = OutReport[0];
        if (!dev->GetFeature(report.data(), report.size()))
            return status::kCommError;
        if (report[1] != OutReport[2])
            return status::kWrongEcho;

        const std::uint8_t s = report[0];
        if (s == 0x00 || s >= 0x80)
            return static_cast<std::uint16_t>(status::kDeviceErrorBase | s);
        if (s == 0x40) {
            if (clock_.NowMs() - start < static_cast<std::int64_t>(timeLimitMs))
                continue;
            return status::kTimeout;
        }
        const std::size_t n = s & 0x3F;
        // 0x3F and 0x7F claim one byte more than a report can carry behind its two
        // header bytes, and an answer must fit the caller's buffer: both are bad data.
        if (n > kReportSize - 2)
            return status::kBadData;
        if (s <= 0x3F) {
            if (n > answer.size())
                return status::kBadData;
            std::memcpy(answer.data(), report.data() + 2, n);
            return static_cast<std::uint16_t>(n);
        }
        if (gathered + n > answer.size())
            return status::kBadData;
        std::memcpy(answer.data() + gathered, report.data() + 2, n);
        gathered += n;
        if (gathered >= kDeviceBufferSize)
            return static_cast<std::uint16_t>(gathered);
    }
}

std::uint16_t TComHid::UploadBlock(std::span<const std::uint8_t> source, std::uint16_t offset, std::uint16_t count)
{
    if (static_cast<std::size_t>(offset) + count > kDeviceBufferSize || count > source.size())
        return status::kIllegalRange;
    std::size_t sent = 0;
    while (sent < count) {
        const std::size_t n = std::min(kPieceSize, count - sent);
        BeginCommand(cmd::kLoadBuffer);
        AppendValue(ValueKind::Byte, offset);
        AppendBytes(source.data() + sent, static_cast<int>(n));
        if (!SendFrame())
            return status::kCommError;
        offset = static_cast<std::uint16_t>(offset + n);
        sent += n;
    }
    return status::kHostOk;
}

} // namespace tessaro
