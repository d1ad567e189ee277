#include "update/unit_session.h"

#include "device/com_hid.h"
#include "device/device_channel.h"
#include "common/utf8.h"
#include "platform/hid_backend.h"

namespace tessaro {

UnitSession::UnitSession(TComHid* const& link, int index) : link_(&link), index_(index) {}

UnitSession::UnitSession(std::unique_ptr<hid::HidHandle> handle, Clock& clock, std::string path, std::string serial,
                         std::string port, std::u16string usbSerial)
    : handle_(std::move(handle)), path_(std::move(path)), serial_(std::move(serial)), port_(std::move(port)),
      usbSerial_(Utf16ToUtf8(usbSerial))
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
    std::string path = path_;
    if (link_) {
        TComHid* link = *link_;
        if (!link || !link->SelectDevice(index_) || !link->CurrentDevice)
            return true;
        path = link->CurrentDevice->Path();
        serial_ = link->Devices[static_cast<std::size_t>(index_)].text;
        usbSerial_ = Utf16ToUtf8(link->CurrentDevice->SerialNumber());
    }
    DeviceLockResult taken = locks.Take(path, serial_, use, clock);
    if (!taken.lock) {
        error = taken.error;
        held = taken.held;
        return false;
    }
    lock_ = std::move(taken.lock);
    return true;
}

void UnitSession::Select(std::string& port)
{
    if (!link_) {
        port = port_;
        return;
    }
    TComHid* link = *link_;
    if (link && !link->SelectDevice(index_))
        link->CurrentDevice.reset();
    if (link && link->CurrentDevice)
        port = link->CurrentDevice->Port();
}

DeviceChannel* UnitSession::Channel() const
{
    if (!link_)
        return channel_.get(); // null when the unit could not be opened
    TComHid* link = *link_;
    return link ? &link->Channel : nullptr;
}

} // namespace tessaro
