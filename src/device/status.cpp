/*
 * Turns an exchange's status code into log text by pairing its hex value with a fixed name from a
 * lookup.
 */
#include "device/status.h"

#include <cstdio>

namespace tessaro {
namespace {

const char* Name(std::uint16_t code)
{
    switch (code) {
    case 0x0000: return "Host OK";
    case 0x8000: return "OK";
    case 0x80C0: return "Unknown Command";
    case 0x80C1: return "Unknown Function";
    case 0x80C2: return "Wrong Byte Count";
    case 0x80C3: return "Wrong Crypt Code";
    case 0x80C4: return "Illegal Value/Range";
    case 0x80C5: return "Not in Bootmode";
    case 0x80C8: return "Function Timeout";
    case 0xA000: return "Wrong Command-Byte in Answer";
    case 0xB000: return "Bad Data in Frame";
    // Same text as 0x80C4; only the printed number tells them apart.
    case 0xC000: return "Illegal Value/Range";
    case 0xD000: return "Empty Frame";
    case 0xE000: return "Communication Error";
    case 0xF000: return "Timeout";
    // Answer lengths land here too: 5 gives "0x05 ()". Empty rather than null, since %s needs a
    // string.
    default: return "";
    }
}

} // namespace

std::string StatusText(std::uint16_t code)
{
    // The longest result, for 0xA000, takes 37 characters plus the terminator.
    char buf[64];
    std::snprintf(buf, sizeof buf, "0x%02X (%s)", static_cast<unsigned>(code), Name(code));
    return buf;
}

} // namespace tessaro
