#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace tessaro {

// UTF-16 as a device reports its USB strings, to UTF-8 as records keep them. A lone
// surrogate (a device's malformed string) becomes U+FFFD, so the text stays valid
// UTF-8 and every other character is kept exactly.
std::string Utf16ToUtf8(std::u16string_view text);

// The length of the well-formed UTF-8 sequence at `i` of `s`, its code point in
// `code`; 0 when the bytes there are none (overlong, a surrogate, cut short).
std::size_t Utf8SequenceAt(std::string_view s, std::size_t i, char32_t& code);

// The UTF-8 of one code point, appended to `out`.
void AppendUtf8(std::string& out, char32_t c);

} // namespace tessaro
