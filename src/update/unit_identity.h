#pragma once
// A unit is its chip: the CPU identity its boot loader reports. Serial texts can be
// shared or missing and node paths change when a unit re-enumerates, so neither may
// decide that two sightings are the same unit. The port says where the unit sits.
#include <cstdint>
#include <span>
#include <string>

namespace tessaro {

struct UnitIdentity {
    std::string cpuId; // 24 upper-case hex digits of the 12 identity bytes; empty when not read
    std::string port;  // USB port path of the unit's USB parent ("1-2.3"); empty when unknown

    bool Known() const { return !cpuId.empty(); }
    // The same chip; two units whose identity was not read are never the same.
    bool SameChip(const UnitIdentity& other) const { return Known() && cpuId == other.cpuId; }
};

// "CPU <identity>, port <port>", each "unknown" where it was not read: how people are told which unit.
inline std::string UnitText(const UnitIdentity& unit)
{
    return "CPU " + (unit.cpuId.empty() ? std::string("unknown") : unit.cpuId) + ", port " +
           (unit.port.empty() ? std::string("unknown") : unit.port);
}

// The identity bytes as text, in the order the device sends them.
inline std::string CpuIdText(std::span<const std::uint8_t, 12> identity)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(24);
    for (const std::uint8_t b : identity) {
        text.push_back(kHex[b >> 4]);
        text.push_back(kHex[b & 0x0F]);
    }
    return text;
}

} // namespace tessaro
