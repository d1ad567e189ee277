#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tessaro {

// Lines of a hex dump: per 16 bytes "OOOO: " (offset, at least four upper-case hex
// digits), sixteen cells " XX" (" .." past the end), two spaces, then the bytes
// 0x20..0x7D as themselves and every other byte as '.'. A full line has 72 characters.
// A count of 0, or no data at all, gives no line.
std::vector<std::string> HexDumpLines(const std::uint8_t* data, std::uint32_t count);

// Decimal text of a log number: '-' for negatives, no leading zeros, no grouping.
std::string FormatNumber(std::int32_t value);

} // namespace tessaro
