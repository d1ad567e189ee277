/*
 * Draws 16 random bytes, stamps the version and variant bits into two of them and writes them as
 * 36 characters of hex and dashes.
 */
#include "records/record_id.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

namespace tessaro::records {
namespace {

bool SystemRandom(std::uint8_t* bytes, std::size_t size)
{
#ifdef _WIN32
    return BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, bytes, static_cast<ULONG>(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
#else
    // getrandom may be interrupted or give fewer bytes than asked, so the loop goes on until none
    // are left to fill.
    while (size > 0) {
        const ssize_t n = ::getrandom(bytes, size, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
#endif
}

} // namespace

std::optional<std::string> NewRecordId()
{
    std::array<std::uint8_t, 16> b{};
    if (!SystemRandom(b.data(), b.size()))
        return std::nullopt;
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40); // version 4: random
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80); // the variant of RFC 4122
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < b.size(); ++i) {
        // Dashes before these bytes give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += kHex[b[i] >> 4];
        text += kHex[b[i] & 0x0F];
    }
    return text;
}

} // namespace tessaro::records
