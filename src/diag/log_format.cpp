#include "diag/log_format.h"

namespace tessaro {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Offsets keep growing past four digits instead of wrapping.
char* PutOffset(char* out, std::uint32_t offset)
{
    int digits = 4;
    while (digits < 8 && (offset >> (4 * digits)) != 0)
        ++digits;
    for (int i = digits - 1; i >= 0; --i)
        *out++ = kHexDigits[(offset >> (4 * i)) & 0x0F];
    return out;
}

} // namespace

void AppendHexDumpLine(std::string& out, const std::uint8_t* data, std::uint32_t count, std::uint32_t offset)
{
    // Written into a buffer of the longest line first: one append, not one per character.
    char line[kMaxHexDumpLine];
    char* at = PutOffset(line, offset);
    *at++ = ':';
    *at++ = ' ';
    const std::uint64_t end = static_cast<std::uint64_t>(offset) + kBytesPerLine;
    for (std::uint64_t p = offset; p < end; ++p) {
        *at++ = ' ';
        if (p < count) {
            *at++ = kHexDigits[data[p] >> 4];
            *at++ = kHexDigits[data[p] & 0x0F];
        } else {
            *at++ = '.';
            *at++ = '.';
        }
    }
    *at++ = ' ';
    *at++ = ' ';
    for (std::uint64_t p = offset; p < end && p < count; ++p) {
        const std::uint8_t b = data[p];
        // 0x7E is shown as '.' too: the printable range stops at the closing brace.
        *at++ = (b >= 0x20 && b <= 0x7D) ? static_cast<char>(b) : '.';
    }
    out.append(line, static_cast<std::size_t>(at - line));
}

std::vector<std::string> HexDumpLines(const std::uint8_t* data, std::uint32_t count)
{
    std::vector<std::string> lines;
    if (data == nullptr || count == 0)
        return lines;
    lines.reserve(count / kBytesPerLine + 1);
    // Widen before adding so a count near the 32-bit limit cannot wrap the loop.
    for (std::uint64_t offset = 0; offset < count; offset += kBytesPerLine) {
        std::string line;
        AppendHexDumpLine(line, data, count, static_cast<std::uint32_t>(offset));
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string FormatNumber(std::int32_t value)
{
    return std::to_string(value);
}

} // namespace tessaro
