#include "cli/text.h"

#include "common/utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tessaro::cli {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Case pairs of the letters beyond ASCII that Windows-1252 has.
char32_t Lower(char32_t c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7))
        return c + 0x20;
    switch (c) {
    case 0x0152: return 0x0153; // OE
    case 0x0160: return 0x0161; // S caron
    case 0x017D: return 0x017E; // Z caron
    case 0x0178: return 0x00FF; // Y diaeresis
    default: return c;
    }
}

char32_t UpperOf(char32_t c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7))
        return c - 0x20;
    switch (c) {
    case 0x0153: return 0x0152;
    case 0x0161: return 0x0160;
    case 0x017E: return 0x017D;
    case 0x00FF: return 0x0178;
    default: return c;
    }
}

bool Blank(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

} // namespace

std::string ValidUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        char32_t c = 0;
        const std::size_t n = Utf8SequenceAt(bytes, i, c);
        if (n == 0) {
            AppendUtf8(out, kReplacement);
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::u32string CodePoints(std::string_view utf8)
{
    std::u32string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        char32_t c = 0;
        const std::size_t n = Utf8SequenceAt(utf8, i, c);
        out.push_back(n ? c : kReplacement);
        i += n ? n : 1;
    }
    return out;
}

bool EqualFolded(std::string_view a, std::string_view b)
{
    const std::u32string x = CodePoints(a), y = CodePoints(b);
    if (x.size() != y.size())
        return false;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (Lower(x[i]) != Lower(y[i]))
            return false;
    return true;
}

std::string Upper(std::string_view utf8)
{
    std::string out;
    for (char32_t c : CodePoints(utf8))
        AppendUtf8(out, UpperOf(c));
    return out;
}

std::optional<int> ParseInt(std::string_view text)
{
    while (!text.empty() && Blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && Blank(text.back()))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string Fixed(double value, int decimals)
{
    // Far more digits than a double's expansion needs to settle the digit after the
    // last one kept; then rounded by hand, since printf rounds an exact half to even.
    char digits[512];
    const int length = std::snprintf(digits, sizeof digits, "%.*f", decimals + 40, std::fabs(value));
    if (length <= 0 || length >= int(sizeof digits) || !std::isfinite(value)) {
        std::snprintf(digits, sizeof digits, "%.*f", decimals, value);
        return digits;
    }
    std::string text(digits, std::size_t(length));
    const std::size_t point = text.find('.');
    const std::size_t keep = point + std::size_t(decimals) + (decimals > 0 ? 1 : 0);
    const bool up = text[point + std::size_t(decimals) + 1] >= '5';
    text.resize(keep);
    if (up) {
        std::size_t i = text.size();
        while (i > 0) {
            --i;
            if (text[i] == '.')
                continue;
            if (text[i] != '9') {
                ++text[i];
                break;
            }
            text[i] = '0';
            if (i == 0)
                text.insert(text.begin(), '1');
        }
    }
    const bool zero = text.find_first_not_of("0.") == std::string::npos;
    return (std::signbit(value) && !zero ? "-" : "") + text;
}

std::string Shortest(double value)
{
    char text[64];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string();
}

std::string Join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out += separator;
        out += parts[i];
    }
    return out;
}

std::string ReplaceAll(std::string text, std::string_view from, std::string_view to)
{
    if (from.empty())
        return text;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

} // namespace tessaro::cli
