#pragma once
// The command line's text is UTF-8 in std::string. What comes from outside (the
// arguments, kept records) is made valid UTF-8 first, so that every later step can
// walk it by code points and nothing invalid reaches a terminal or a document.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::cli {

// Bytes as UTF-8: each byte that does not begin a well-formed sequence (a stray
// continuation byte, a cut or overlong sequence, a surrogate, beyond U+10FFFF)
// becomes one U+FFFD, and the next byte is read afresh.
std::string ValidUtf8(std::string_view bytes);

// Valid UTF-8 <-> code points.
std::u32string CodePoints(std::string_view utf8);

// Equal when letter case is ignored (ASCII and the letters of Windows-1252, which
// device texts are made of).
bool EqualFolded(std::string_view a, std::string_view b);
// The text in capitals, over the same letters.
std::string Upper(std::string_view utf8);

// A whole number as the arguments give it: blanks around it and a sign allowed,
// nothing else; nullopt when it is none or does not fit an int.
std::optional<int> ParseInt(std::string_view text);

// `value` with `decimals` digits after the point, an exact half rounded away from zero.
std::string Fixed(double value, int decimals);
// The shortest text that reads back as `value`, in the shorter of plain and
// exponent form ("0.1", "1e-05", "1e+20").
std::string Shortest(double value);

std::string Join(const std::vector<std::string>& parts, std::string_view separator);
// Every `from` in `text` replaced by `to`.
std::string ReplaceAll(std::string text, std::string_view from, std::string_view to);

} // namespace tessaro::cli
