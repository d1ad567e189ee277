#include "update/unit_session.h"

#include "update/bios_updater.h"
#include "update/update_recorder.h"

#include "common/utf8.h"
#include "device/com_hid.h"
#include "device/device_channel.h"
#include "platform/hid_backend.h"

namespace tessaro {

UnitSession::UnitSession(TComHid* list, int index) : list_(list)
{
    if (!list || index < 0 || static_cast<std::size_t>(index) >= list->Devices.size())
        return;
    const TComHid::Entry& entry = list->Devices[static_cast<std::size_t>(index)];
    if (!entry.device)
        return;
    designated_ = true;
    path_ = entry.device->Path();
    serial_ = entry.text;
    port_ = entry.device->Port();
    usbSerial_ = Utf16ToUtf8(entry.device->SerialNumber());
    handle_ = list->HidCtrl->OpenHandle(*entry.device, nullptr);
    if (handle_)
        channel_ = std::make_unique<DeviceChannel>(list->LinkClock(), *handle_);
}

UnitSession::UnitSession(std::unique_ptr<hid::HidHandle> handle, Clock& clock, std::string path, std::string serial,
                         std::string port, const std::u16string& usbSerial)
    : handle_(std::move(handle)), path_(std::move(path)), serial_(std::move(serial)), port_(std::move(port)),
      usbSerial_(Utf16ToUtf8(usbSerial)), designated_(true)
{
    if (handle_)
        channel_ = std::make_unique<DeviceChannel>(clock, *handle_);
}

// The channel goes before the handle it talks to; a lock still held (the run lets its
// own go before it ends) goes last, once no frame can follow.
UnitSession::~UnitSession()
{
    channel_.reset();
    handle_.reset();
    lock_.reset();
}

bool UnitSession::Lock(DeviceLocks& locks, LockUse use, Clock& clock, std::string& error, bool& held)
{
    held = false;
    if (!designated_)
        return true;
    DeviceLockResult taken = locks.Take(path_, serial_, use, clock);
    if (!taken.lock) {
        error = taken.error;
        held = taken.held;
        return false;
    }
    lock_ = std::move(taken.lock);
    return true;
}

bool UnitSession::StartRecord(RecordStart start, std::string& error)
{
    recordId_.clear();
    finished_ = false;
    if (!recorder_)
        return true;
    start.serial = serial_;
    start.usbSerial = usbSerial_;
    recordId_ = recorder_->Open(start, error);
    return !recordId_.empty();
}

bool UnitSession::RecordRequired() const
{
    return recorder_ && recorder_->Required();
}

void UnitSession::Finish(UpdateResult& result)
{
    if (finished_)
        return;
    finished_ = true;
    result.recordId = recordId_;
    if (recorder_ && !recordId_.empty())
        recorder_->Close(recordId_, RecordEndOf(result));
    observer_->Finished(result);
}

void UnitSession::Select(std::string& port)
{
    if (designated_)
        port = port_;
}

} // namespace tessaro
