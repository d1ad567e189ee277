#include "update/unit_session.h"

#include "device/com_hid.h"

namespace tessaro {

UnitSession::UnitSession(TComHid* const& link, int index) : link_(&link), index_(index) {}

UnitSession::UnitSession(DeviceChannel& channel, std::string path, std::string serial, std::string port)
    : channel_(&channel), path_(std::move(path)), serial_(std::move(serial)), port_(std::move(port))
{
}

bool UnitSession::Lock(DeviceLocks& locks, std::string& error)
{
    std::string path = path_;
    if (!channel_) {
        TComHid* link = *link_;
        if (!link || !link->SelectDevice(index_) || !link->CurrentDevice)
            return true;
        path = link->CurrentDevice->Path();
        serial_ = link->Devices[static_cast<std::size_t>(index_)].text;
    }
    DeviceLockResult taken = locks.TryLock(path, serial_);
    if (!taken.lock) {
        error = taken.error;
        return false;
    }
    lock_ = std::move(taken.lock);
    return true;
}

void UnitSession::Select(std::string& port)
{
    if (channel_) {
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
    if (channel_)
        return channel_;
    TComHid* link = *link_;
    return link ? &link->Channel : nullptr;
}

} // namespace tessaro
