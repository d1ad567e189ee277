#pragma once
#include <string>
#include <string_view>

namespace tessaro {

// UTF-16 as a device reports its USB strings, to UTF-8 as records keep them. A lone
// surrogate (a device's malformed string) becomes U+FFFD, so the text stays valid
// UTF-8 and every other character is kept exactly.
std::string Utf16ToUtf8(std::u16string_view text);

} // namespace tessaro
