#pragma once
// The factory server's connection text as libpq reads it (a postgresql:// URI or
// key=value pairs), taken apart only to keep its secrets out of every text the tool
// shows, logs or stores. libpq itself is not needed here: a plain update never loads it.
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::records {

// Whether the text carries a secret: a password in the URI's user part, or a
// password/sslpassword key (any case, percent-encoded or not, in a nested dbname).
// A text that cannot be read counts as carrying one: it cannot be shown safely.
bool CarriesSecret(std::string_view address);

// Whether the text can be read as libpq reads it (no key without '=', no unclosed
// quote, no '@' out of place in a URI).
bool ReadableAddress(std::string_view address);

// The text for showing: every secret value replaced by "***"; a text that cannot be
// read is replaced as a whole.
std::string RedactedAddress(std::string_view address);

// `text` (an error message, a warning) with every secret of `address` replaced by
// "***", in the forms it may take there: as written, percent-decoded, unescaped.
std::string WithoutSecrets(std::string_view text, std::string_view address);

// The secret values of the address, as libpq would use them; empty when none.
std::vector<std::string> SecretsOf(std::string_view address);

} // namespace tessaro::records
