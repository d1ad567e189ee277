#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessaro {

// Lines of a hex dump: per 16 bytes "OOOO: " (offset, at least four upper-case hex
// digits), sixteen cells " XX" (" .." past the end), two spaces, then the bytes
// 0x20..0x7D as themselves and every other byte as '.'. A full line has 72 characters.
// A count of 0, or no data at all, gives no line.
std::vector<std::string> HexDumpLines(const std::uint8_t* data, std::uint32_t count);

constexpr std::uint32_t kBytesPerLine = 16;
// The longest dump line: eight offset digits, ": ", sixteen cells, two spaces, sixteen bytes.
constexpr std::size_t kMaxHexDumpLine = 8 + 2 + 3 * kBytesPerLine + 2 + kBytesPerLine;
// Appends the dump line of the bytes from `offset` on (offset < count, data not null) to `out`,
// as HexDumpLines gives it: the log writes its lines straight into its store.
void AppendHexDumpLine(std::string& out, const std::uint8_t* data, std::uint32_t count, std::uint32_t offset);

// Decimal text of a log number: '-' for negatives, no leading zeros, no grouping.
std::string FormatNumber(std::int32_t value);

} // namespace tessaro
