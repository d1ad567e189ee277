/*
 * Derives the 16-bit write code from the CPU identity: its words are read little-endian, XORed in
 * pairs and stored back as bytes, and the upper half of their CRC is kept.
 */
#include "update/write_code.h"

#include <algorithm>
#include <array>

namespace tessaro {
namespace {

std::uint32_t LoadLe32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void StoreLe32(std::uint8_t* p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

std::uint32_t Crc32Words(std::span<const std::uint8_t> data, std::uint16_t length)
{
    // The clamp keeps a `length` larger than the span from reading past its end. With 7 usable
    // bytes only offset 0 passes the loop test.
    const std::size_t usable = std::min<std::size_t>(length, data.size());
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t offset = 0; offset + 4 <= usable; offset += 4) {
        crc ^= LoadLe32(data.data() + offset);
        for (int bit = 0; bit < 32; ++bit)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

std::uint16_t WriteCodeFromIdentity(std::span<const std::uint8_t, 12> identity)
{
    const std::uint32_t w0 = LoadLe32(identity.data());
    const std::uint32_t w1 = LoadLe32(identity.data() + 4);
    const std::uint32_t w2 = LoadLe32(identity.data() + 8);
    std::array<std::uint8_t, 12> mixed{};
    StoreLe32(mixed.data(), w0 ^ w1);
    StoreLe32(mixed.data() + 4, w1 ^ w2);
    StoreLe32(mixed.data() + 8, w2 ^ w0);
    // The shift keeps the upper half: a CRC of 0x12345678 would give 0x1234.
    return static_cast<std::uint16_t>(Crc32Words(mixed, 12) >> 16);
}

} // namespace tessaro
