#include "records/server_push.h"

#include "common/utf8.h"
#include "records/server_address.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>

namespace tessaro::records {
namespace {

constexpr int kBatchRows = 1000; // rows per transaction

std::int64_t NowMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ServerRow RowFor(const Record& r, std::int64_t nowMs, std::int64_t staleAfterS, const std::string& host)
{
    std::optional<RecordOutcome> outcome = r.outcome;
    // An open row whose owner this host cannot check, and that no update runs as long as.
    if (!outcome && r.host != host && nowMs - r.startedMs > staleAfterS * 1000)
        outcome = RecordOutcome::Interrupted;
    const auto opt = [](const auto& v) -> std::optional<std::string> {
        if (!v)
            return std::nullopt;
        return std::to_string(*v);
    };
    return {
        r.id,
        std::to_string(r.startedMs),
        opt(r.endedMs),
        ServerText(r.host),
        ServerText(r.user),
        ServerText(r.toolVersion),
        ServerText(r.imageVersion),
        ServerText(r.cpuId),
        ServerText(r.serial),
        ServerText(r.port),
        ServerText(r.bootVersion),
        std::to_string(r.generation),
        ServerText(r.biosBefore),
        ServerText(r.biosAfter),
        std::string(r.forced ? "true" : "false"),
        outcome ? std::optional<std::string>(std::string(OutcomeName(*outcome))) : std::nullopt,
        std::to_string(r.statusCode),
        ServerText(r.statusText),
        std::to_string(r.blocksWritten),
        opt(r.seconds),
        std::to_string(r.revision),
    };
}

// Length of the valid UTF-8 sequence at `i`, or 0. A NUL counts as none: the
// server's text holds none, and a parameter would end at it.
std::size_t Utf8Length(const std::string& s, std::size_t i)
{
    char32_t code = 0;
    return s[i] == '\0' ? 0 : Utf8SequenceAt(s, i, code);
}

} // namespace

std::string ServerText(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = Utf8Length(text, i);
        if (n == 0) {
            static const char hex[] = "0123456789ABCDEF";
            const auto c = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

bool HasPassword(const std::string& address)
{
    return CarriesSecret(address);
}

std::string Redacted(const std::string& address)
{
    return RedactedAddress(address);
}

bool ValidServerUrl(const std::string& address, std::string& error)
{
    // A text this tool cannot read cannot be shown safely either, and libpq quotes
    // pieces of it (maybe of a password) in its errors: refused without quotes.
    if (!ReadableAddress(address)) {
        error = "not a PostgreSQL connection text that can be read (a key without '=', an unclosed quote, "
                "or an '@' out of place)";
        return false;
    }
    std::string why;
    if (CheckServerAddress(address, why))
        return true;
    error = WithoutSecrets(why, address);
    return false;
}

namespace {

// Seconds, whole or not, from 0 to an hour.
std::optional<std::chrono::milliseconds> SendWaitFrom(const char* text)
{
    char* end = nullptr;
    const double s = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(s >= 0 && s <= 3600))
        return std::nullopt;
    return std::chrono::milliseconds(std::int64_t(s * 1000));
}

// Ten years at most: the age is compared in milliseconds and sent as an interval,
// and a larger count would overflow there instead of meaning "never".
constexpr long long kMaxStaleAfterS = 10LL * 365 * 24 * 3600;

std::optional<std::int64_t> StaleAfterFrom(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long long s = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || errno == ERANGE || s <= 0 || s > kMaxStaleAfterS)
        return std::nullopt;
    return s;
}

const char* Setting(const char* name)
{
    const char* text = std::getenv(name);
    return text && *text ? text : nullptr;
}

} // namespace

std::chrono::milliseconds SendWaitSetting()
{
    const char* text = Setting("TESSARO_HISTORY_SEND_WAIT");
    return text && SendWaitFrom(text) ? *SendWaitFrom(text) : std::chrono::milliseconds(2000);
}

std::int64_t StaleAfterSetting()
{
    const char* text = Setting("TESSARO_HISTORY_STALE_AFTER");
    return text && StaleAfterFrom(text) ? *StaleAfterFrom(text) : kDefaultStaleAfterS;
}

bool SendSettingsValid(std::string& error)
{
    if (const char* text = Setting("TESSARO_HISTORY_SEND_WAIT"); text && !SendWaitFrom(text)) {
        error = "TESSARO_HISTORY_SEND_WAIT needs seconds from 0 to 3600, not \"" + std::string(text) + "\"";
        return false;
    }
    if (const char* text = Setting("TESSARO_HISTORY_STALE_AFTER"); text && !StaleAfterFrom(text)) {
        error = "TESSARO_HISTORY_STALE_AFTER needs whole seconds from 1 to " + std::to_string(kMaxStaleAfterS) +
                " (ten years), not \"" + std::string(text) + "\"";
        return false;
    }
    return true;
}

PushResult PushPending(HistoryStore& store, const std::string& address, const PushOptions& options)
{
    PushResult result;
    // Without a deadline of the caller's, the bound holds for the whole push,
    // connection included; what a long backlog leaves waits for the next one.
    auto own = std::make_unique<Deadline>(options.bound);
    const auto deadlineNow = [&]() -> const Deadline& { return options.deadline ? *options.deadline : *own; };
    const std::string shown = RedactedAddress(address);
    std::string error, ignored;
    const auto fail = [&](const std::string& why) {
        result.error = WithoutSecrets(why, address);
        result.waiting = store.PendingCount(ignored);
        return result;
    };

    if (!store.PrepareOutbox(error)) {
        result.error = "history file " + store.Path().string() + ": " + error;
        return result;
    }
    std::unique_ptr<ServerLink> link = MakeServerLink(error);
    if (!link)
        return fail(error);
    if (!link->Connect(address, deadlineNow(), error))
        return fail("cannot reach the history server " + shown + ": " + error);
    // Rows of benches that never came back; not worth failing the push over.
    if (options.closeStaleOnServer)
        link->CloseStale(options.staleAfterS, deadlineNow(), ignored);

    const std::string host = HostName();
    for (;;) {
        const auto rows = store.Pending(kBatchRows, error);
        if (!rows)
            return fail(error);
        if (rows->empty()) {
            result.ok = true;
            break;
        }
        std::vector<const Record*> batch;
        std::vector<ServerRow> values;
        const std::int64_t now = NowMs();
        for (const Record& r : *rows) {
            batch.push_back(&r);
            values.push_back(RowFor(r, now, options.staleAfterS, host));
        }
        // A refused row is set aside and the rest go again without it. A row is only
        // poison while the server takes others: one that refuses every row (a
        // constraint gone wrong, a column added without a default) is at fault itself,
        // and then nothing is set aside.
        std::vector<HistoryStore::Refusal> refusals;
        std::vector<std::int64_t> refusedRevisions;
        for (;;) {
            const SendOutcome out = link->Send(values, deadlineNow());
            if (out.kind == SendOutcome::Kind::Failed)
                return fail("history server " + shown + ": " + out.error);
            if (out.kind == SendOutcome::Kind::Sent)
                break;
            const Record& bad = *batch[out.refusedRow];
            refusals.push_back({bad.id, WithoutSecrets(out.error, address)});
            refusedRevisions.push_back(bad.revision);
            batch.erase(batch.begin() + std::ptrdiff_t(out.refusedRow));
            values.erase(values.begin() + std::ptrdiff_t(out.refusedRow));
            if (batch.empty())
                break;
        }
        if (batch.empty() && result.sent == 0)
            return fail("history server " + shown + " refused every row sent (" + refusals.front().reason +
                        "); they wait in the history file");
        for (std::size_t i = 0; i < refusals.size(); ++i) {
            if (!store.MarkRefused(refusals[i].id, refusedRevisions[i], refusals[i].reason, error))
                return fail(error);
            result.refused.push_back(refusals[i]);
        }
        std::vector<std::pair<std::string, std::int64_t>> sent;
        for (const Record* r : batch)
            sent.emplace_back(r->id, r->revision);
        // Should this fail, the rows go again later and change nothing there.
        if (!store.MarkSent(sent, error))
            return fail(error);
        result.sent += std::int64_t(batch.size());
    }
    result.waiting = store.PendingCount(ignored);
    return result;
}

} // namespace tessaro::records
