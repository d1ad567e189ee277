#pragma once
#include <cstdint>
#include <string>

namespace tessaro {

// Status codes that end every exchange with the device. Below 0x1000: success
// with that many answer bytes (0 only from a block upload); 0x8000: success
// without data; everything else is a failure.
namespace status {
inline constexpr std::uint16_t kHostOk = 0x0000;
inline constexpr std::uint16_t kOk = 0x8000;
inline constexpr std::uint16_t kDeviceErrorBase = 0x8000;
inline constexpr std::uint16_t kWrongEcho = 0xA000;
inline constexpr std::uint16_t kBadData = 0xB000;
inline constexpr std::uint16_t kIllegalRange = 0xC000;
inline constexpr std::uint16_t kEmptyFrame = 0xD000;
inline constexpr std::uint16_t kCommError = 0xE000;
inline constexpr std::uint16_t kTimeout = 0xF000;
inline constexpr std::uint16_t kDataLimit = 0x1000;

inline constexpr bool IsData(std::uint16_t code)
{
    return code < kDataLimit;
}
} // namespace status

// "0x%0.2x (%s)": upper-case hex, at least two digits, and the code's name.
std::string StatusText(std::uint16_t code);

} // namespace tessaro
