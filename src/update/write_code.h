#pragma once
#include <cstddef>
#include <cstdint>
#include <span>

namespace tessaro {

// CRC-32/MPEG-2 fed one little-endian 32-bit word at a time, most significant bit
// first: polynomial 0x04C11DB7, start 0xFFFFFFFF, no reflection, no final XOR.
// Only whole words are taken; a trailing partial word is ignored.
std::uint32_t Crc32Words(std::span<const std::uint8_t> data, std::uint16_t length);

// The code a device's boot loader wants with every Write Flash, from the 12 bytes
// of its CPU identity (three little-endian words).
std::uint16_t WriteCodeFromIdentity(std::span<const std::uint8_t, 12> identity);

} // namespace tessaro
