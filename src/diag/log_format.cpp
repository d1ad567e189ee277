#include "diag/log_format.h"

namespace tessaro {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::uint32_t kBytesPerLine = 16;

void AppendHexByte(std::string& out, std::uint8_t value)
{
    out += kHexDigits[value >> 4];
    out += kHexDigits[value & 0x0F];
}

// Offsets keep growing past four digits instead of wrapping.
void AppendOffset(std::string& out, std::uint32_t offset)
{
    int digits = 4;
    while (digits < 8 && (offset >> (4 * digits)) != 0)
        ++digits;
    for (int i = digits - 1; i >= 0; --i)
        out += kHexDigits[(offset >> (4 * i)) & 0x0F];
}

} // namespace

std::vector<std::string> HexDumpLines(const std::uint8_t* data, std::uint32_t count)
{
    std::vector<std::string> lines;
    if (data == nullptr || count == 0)
        return lines;
    lines.reserve(count / kBytesPerLine + 1);
    // Widen before adding so a count near the 32-bit limit cannot wrap the loop.
    for (std::uint64_t offset = 0; offset < count; offset += kBytesPerLine) {
        std::string line;
        line.reserve(80);
        AppendOffset(line, static_cast<std::uint32_t>(offset));
        line += ": ";
        for (std::uint64_t p = offset; p < offset + kBytesPerLine; ++p) {
            if (p < count) {
                line += ' ';
                AppendHexByte(line, data[p]);
            } else {
                line += " ..";
            }
        }
        line += "  ";
        for (std::uint64_t p = offset; p < offset + kBytesPerLine && p < count; ++p) {
            const std::uint8_t b = data[p];
            // 0x7E is shown as '.' too: the printable range stops at the closing brace.
            line += (b >= 0x20 && b <= 0x7D) ? static_cast<char>(b) : '.';
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string FormatNumber(std::int32_t value)
{
    return std::to_string(value);
}

} // namespace tessaro
