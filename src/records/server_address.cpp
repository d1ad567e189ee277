#include "records/server_address.h"

#include <algorithm>
#include <cctype>
#include <optional>

namespace tessaro::records {
namespace {

struct Span {
    std::size_t begin = 0, end = 0; // bytes of the original text
};

// What the reading found: where the secrets are written, and what they say.
struct Reading {
    bool ok = true;
    std::vector<Span> spans;
    std::vector<std::string> values;
};

std::string Lower(std::string_view s)
{
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return out;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Percent-decoding as libpq does it for URIs; a broken escape is kept as written,
// so that a text libpq refuses is still judged by what it shows.
std::string Decoded(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

bool SecretKey(std::string_view key)
{
    // Keys in any case and any encoding: libpq is strict about them, but a text it
    // would refuse is still shown in messages.
    const std::string k = Lower(Decoded(key));
    return k == "password" || k == "sslpassword";
}

bool IsUri(std::string_view s)
{
    const std::string head = Lower(s.substr(0, 13));
    return head.rfind("postgresql://", 0) == 0 || head.rfind("postgres://", 0) == 0;
}

Reading Read(std::string_view s, int depth = 0);

// A dbname that is itself a connection text: its secrets count, and the value as a
// whole is hidden.
void NestedValue(std::string_view key, std::string_view value, const Span& span, Reading& r, int depth)
{
    if (Lower(Decoded(key)) != "dbname" || depth > 2)
        return;
    if (!IsUri(value) && value.find('=') == std::string_view::npos)
        return;
    const Reading inner = Read(value, depth + 1);
    if (!inner.ok || !inner.values.empty()) {
        r.spans.push_back(span);
        r.values.insert(r.values.end(), inner.values.begin(), inner.values.end());
    }
}

Reading ReadUri(std::string_view s, int depth)
{
    Reading r;
    std::size_t p = s.find("://") + 3;
    // The user part ends at the first '@' before any '/': a '?' in a password is
    // part of it, as libpq reads it.
    const std::size_t stop = s.find_first_of("@/", p);
    std::size_t afterUser = p;
    if (stop != std::string_view::npos && s[stop] == '@') {
        const std::size_t colon = s.find(':', p);
        if (colon < stop) {
            r.spans.push_back({colon + 1, stop});
            r.values.push_back(Decoded(s.substr(colon + 1, stop - colon - 1)));
        }
        afterUser = stop + 1;
    }
    const std::size_t query = s.find('?', afterUser);
    // Another '@' before the parameters: a password holding a '/' or an '@' that
    // libpq would read as host, port or database and quote back in its errors.
    // Without a user part, an '@' among the parameters too: a password holding a
    // '/' and then a '?' ends in them, its start read as the port.
    const bool noUser = afterUser == p;
    if (s.substr(afterUser, query == std::string_view::npos || noUser ? std::string_view::npos : query - afterUser)
            .find('@') != std::string_view::npos)
        r.ok = false;
    if (query == std::string_view::npos)
        return r;
    for (std::size_t at = query + 1; at <= s.size();) {
        std::size_t end = s.find('&', at);
        if (end == std::string_view::npos)
            end = s.size();
        const std::string_view pair = s.substr(at, end - at);
        const std::size_t eq = pair.find('=');
        if (eq == std::string_view::npos) {
            if (!pair.empty())
                r.ok = false; // libpq refuses a parameter without '='
        } else {
            const std::string_view key = pair.substr(0, eq), value = pair.substr(eq + 1);
            const Span span{at + eq + 1, end};
            if (SecretKey(key)) {
                r.spans.push_back(span);
                r.values.push_back(Decoded(value));
            } else {
                NestedValue(key, Decoded(value), span, r, depth);
            }
        }
        at = end + 1;
    }
    return r;
}

bool Space(char c)
{
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

Reading ReadKeywords(std::string_view s, int depth)
{
    Reading r;
    std::size_t i = 0;
    for (;;) {
        while (i < s.size() && Space(s[i]))
            ++i;
        if (i == s.size())
            return r;
        const std::size_t keyBegin = i;
        while (i < s.size() && s[i] != '=' && !Space(s[i]))
            ++i;
        const std::string_view key = s.substr(keyBegin, i - keyBegin);
        while (i < s.size() && Space(s[i]))
            ++i;
        if (i == s.size() || s[i] != '=') {
            r.ok = false;
            return r;
        }
        ++i;
        while (i < s.size() && Space(s[i]))
            ++i;
        const std::size_t valueBegin = i;
        std::string value;
        if (i < s.size() && s[i] == '\'') {
            ++i;
            bool closed = false;
            for (; i < s.size(); ++i) {
                if (s[i] == '\\' && i + 1 < s.size()) {
                    value += s[++i];
                } else if (s[i] == '\'') {
                    closed = true;
                    ++i;
                    break;
                } else {
                    value += s[i];
                }
            }
            if (!closed) {
                r.ok = false;
                return r;
            }
        } else {
            for (; i < s.size() && !Space(s[i]); ++i) {
                if (s[i] == '\\' && i + 1 < s.size())
                    ++i;
                value += s[i];
            }
        }
        const Span span{valueBegin, i};
        if (SecretKey(key)) {
            r.spans.push_back(span);
            r.values.push_back(value);
        } else {
            NestedValue(key, value, span, r, depth);
        }
    }
}

Reading Read(std::string_view s, int depth)
{
    return IsUri(s) ? ReadUri(s, depth) : ReadKeywords(s, depth);
}

} // namespace

bool CarriesSecret(std::string_view address)
{
    const Reading r = Read(address);
    return !r.ok || !r.spans.empty();
}

bool ReadableAddress(std::string_view address)
{
    return Read(address).ok;
}

std::vector<std::string> SecretsOf(std::string_view address)
{
    return Read(address).values;
}

std::string RedactedAddress(std::string_view address)
{
    Reading r = Read(address);
    if (!r.ok)
        return "(unreadable server address)";
    std::sort(r.spans.begin(), r.spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    std::string out;
    std::size_t at = 0;
    for (const Span& span : r.spans) {
        if (span.begin < at)
            continue; // inside one already hidden
        out.append(address.substr(at, span.begin - at));
        out += "***";
        at = span.end;
    }
    out.append(address.substr(at));
    return out;
}

std::string WithoutSecrets(std::string_view text, std::string_view address)
{
    const Reading r = Read(address);
    std::vector<std::string> secrets = r.values;
    for (const Span& span : r.spans)
        secrets.emplace_back(address.substr(span.begin, span.end - span.begin));
    // The longest first, so that a secret holding another is hidden whole.
    std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    std::string out(text);
    // The address itself first, wherever a message quotes it whole.
    if (!address.empty() && (!r.ok || !r.spans.empty())) {
        const std::string shown = RedactedAddress(address);
        for (std::size_t at = out.find(address); at != std::string::npos; at = out.find(address, at + shown.size()))
            out.replace(at, address.size(), shown);
    }
    for (const std::string& secret : secrets) {
        if (secret.empty())
            continue;
        for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3))
            out.replace(at, secret.size(), "***");
    }
    return out;
}

} // namespace tessaro::records
