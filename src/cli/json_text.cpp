/*
 * Turns a JSON document into text by one recursive walk that both layouts share; the indented and
 * the compact form differ only in a flag. The walk formats strings and floating-point numbers
 * through the two functions that callers can also use directly, and leaves the other scalars to
 * the library.
 */
#include "cli/json_text.h"

#include "cli/text.h"

#include <cmath>

namespace tessaro::cli {
namespace {

void Write(std::string& out, const Json& v, int level, bool indented)
{
    const auto pad = [&](int n) { out.append(4 * std::size_t(n), ' '); };
    switch (v.type()) {
    case Json::value_t::object:
    case Json::value_t::array: {
        const bool object = v.is_object();
        out += object ? '{' : '[';
        if (indented)
            out += '\n';
        std::size_t i = 0;
        for (auto it = v.begin(); it != v.end(); ++it, ++i) {
            if (indented)
                pad(level + 1);
            if (object) {
                out += JsonString(it.key());
                out += indented ? ": " : ":";
            }
            Write(out, it.value(), level + 1, indented);
            if (i + 1 < v.size())
                out += ',';
            if (indented)
                out += '\n';
        }
        // An empty array at level 1 comes out as "[", a line end, four blanks and "]"; the compact
        // form gives "[]".
        if (indented)
            pad(level);
        out += object ? '}' : ']';
        break;
    }
    case Json::value_t::string: out += JsonString(v.get_ref<const std::string&>()); break;
    case Json::value_t::number_float: out += JsonNumber(v.get<double>()); break;
    default: out += v.dump(); break; // null, true, false, whole numbers
    }
}

} // namespace

std::string IndentedJson(const Json& document)
{
    std::string out;
    Write(out, document, 0, true);
    return out;
}

std::string CompactJson(const Json& document)
{
    std::string out;
    Write(out, document, 0, false);
    return out;
}

std::string JsonString(const std::string& utf8)
{
    // The texts are valid UTF-8 by now; a stray byte would still not end the program.
    return Json(utf8).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string JsonNumber(double value)
{
    // JSON has no notation for infinity or NaN.
    if (!std::isfinite(value))
        return "null";
    // The bound is tested before the cast, which is undefined for a double outside the range of
    // long long. 3.0 gives "3" and 2^53 itself still passes; 0.5 goes to Shortest.
    if (value == std::trunc(value) && std::fabs(value) <= 9007199254740992.0)
        return std::to_string(static_cast<long long>(value));
    return Shortest(value);
}

} // namespace tessaro::cli
