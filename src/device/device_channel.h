#pragma once
#include "device/status.h"
#include "platform/hid_controller.h"

#include <array>
#include <cstdint>
#include <span>

namespace tessaro {

class Clock;

// Width selector of AppendValue.
enum class ValueKind : int { Byte = 0, Word = 1, Long = 2 };

// Boot-loader commands and their fixed arguments.
namespace cmd {
inline constexpr std::uint8_t kSetMode = 0xF0;
inline constexpr std::uint8_t kGetBootInfo = 0xF2;
inline constexpr std::uint8_t kGetBiosInfo = 0xF3;
inline constexpr std::uint8_t kGetCpuIdentity = 0xF5;
inline constexpr std::uint8_t kLoadBuffer = 0xF7;
inline constexpr std::uint8_t kWriteFlash = 0xF9;
inline constexpr std::uint8_t kBootModeOn = 0x42;
inline constexpr std::uint8_t kBootModeOff = 0x00;
inline constexpr std::uint8_t kCpuIdentityArg = 0x3A;
inline constexpr std::uint32_t kQueryLimitMs = 100;
inline constexpr std::uint32_t kWriteLimitMs = 500;
} // namespace cmd

// The boot-loader conversation with one device, bound to a handle opened for it:
// its outgoing frame, the exchange and the block upload. Each session has its own,
// so one thread talks to one device while other threads talk to others. A channel
// is used by one thread at a time; failures come back as status codes.
class DeviceChannel {
public:
    static constexpr std::size_t kReportSize = 64;
    static constexpr std::size_t kDeviceBufferSize = 256;
    static constexpr std::size_t kPieceSize = 60;

    // Talks to `handle` only; the handle must outlive the channel.
    DeviceChannel(Clock& clock, hid::HidHandle& handle);
    DeviceChannel(const DeviceChannel&) = delete;
    DeviceChannel& operator=(const DeviceChannel&) = delete;

    std::array<std::uint8_t, kReportSize> OutReport{};
    std::uint16_t OutLength = 0;

    void BeginCommand(std::uint8_t command);
    void AppendValue(ValueKind kind, std::uint32_t value);
    void AppendValue(int kind, std::uint32_t value);
    void AppendBytes(const std::uint8_t* source, int count);
    // Sends the frame and collects the answer into `answer`; never writes past its end.
    std::uint16_t Transact(std::span<std::uint8_t> answer, std::uint32_t timeLimitMs);
    // Fills the device's 256-byte buffer from `offset` with Load Buffer frames.
    std::uint16_t UploadBlock(std::span<const std::uint8_t> source, std::uint16_t offset, std::uint16_t count);

private:
    Clock& clock_;
    hid::HidHandle& handle_;
};

} // namespace tessaro
