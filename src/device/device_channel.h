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

// The boot-loader conversation with one device: its outgoing frame, the exchange
// and the block upload. The device link's channel follows the selected device;
// a channel of its own, bound to an open handle, lets one thread talk to one
// device while other threads talk to others. A channel is used by one thread at
// a time; failures come back as status codes.
class DeviceChannel {
public:
    static constexpr std::size_t kReportSize = 64;
    static constexpr std::size_t kDeviceBufferSize = 256;
    static constexpr std::size_t kPieceSize = 60;

    // Talks to whatever `Device` designates (none at first).
    explicit DeviceChannel(Clock& clock);
    // Talks to `handle` only; the handle must outlive the channel.
    DeviceChannel(Clock& clock, hid::HidHandle& handle);
    DeviceChannel(const DeviceChannel&) = delete;
    DeviceChannel& operator=(const DeviceChannel&) = delete;

    hid::HidDevicePtr Device;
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
    // Where the frames go for the length of one exchange: the bound handle, or a
    // reference to the designated device held so that nothing releases it meanwhile.
    struct Target {
        hid::HidDevicePtr device;
        hid::HidHandle* handle = nullptr;
        explicit operator bool() const { return device || handle; }
        bool Set(const std::uint8_t* buf, std::size_t len) const;
        bool Get(std::uint8_t* buf, std::size_t len) const;
    };
    Target Current() const;

    Clock& clock_;
    hid::HidHandle* handle_ = nullptr;
};

} // namespace tessaro
