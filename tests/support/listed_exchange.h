#pragma once
#include "common/clock.h"
#include "device/com_hid.h"
#include "device/device_channel.h"
#include "device/status.h"

#include <array>
#include <cstdint>

namespace tessaro {

// Asks the list's current device for its boot info on a handle of its own, as a
// session does; a communication error when the device object cannot be opened.
inline std::uint16_t AskCurrentBootInfo(TComHid& link, Clock& clock)
{
    if (!link.CurrentDevice)
        return status::kCommError;
    auto handle = link.HidCtrl->OpenHandle(*link.CurrentDevice, nullptr);
    if (!handle)
        return status::kCommError;
    DeviceChannel channel(clock, *handle);
    std::array<std::uint8_t, 64> answer{};
    channel.BeginCommand(cmd::kGetBootInfo);
    return channel.Transact(answer, cmd::kQueryLimitMs);
}

} // namespace tessaro
