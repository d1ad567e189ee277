/*
 * Copies pending rows of the local history to a PostgreSQL table and checks or masks the
 * connection text used for it. PushPending connects, makes sure the table exists, prepares the
 * upsert once and then repeats three steps: read a batch from the store, send it with SendBatch,
 * mark it as sent. Marking comes after the server's commit, so an interruption leads to a repeated
 * row, not a lost one. The upsert ignores revisions the server already has, which makes such
 * repeats harmless.
 */
#include "records/server_push.h"

#include <libpq-fe.h>

#include <memory>
#include <regex>

namespace tessaro::records {
namespace {

constexpr int kBatchRows = 1000; // rows per transaction
// Must equal the number of placeholders in UpsertSql and of add() calls in SendBatch.
constexpr int kColumnsPerRow = 21;

// Runs on each push, hence IF NOT EXISTS. The primary key on id is what the upsert's ON CONFLICT
// relies on. The owner and sent_revision columns of the local file have no place here.
const char* const kCreateTable =
    "CREATE TABLE IF NOT EXISTS tessaro_update_records ("
    " id uuid PRIMARY KEY,"
    " started timestamptz NOT NULL, ended timestamptz,"
    " host text NOT NULL, user_name text NOT NULL, tool_version text NOT NULL, image_version text NOT NULL,"
    " cpu_id text NOT NULL, serial text NOT NULL, port text NOT NULL,"
    " boot_version text NOT NULL, generation integer NOT NULL,"
    " bios_before text NOT NULL, bios_after text NOT NULL, forced boolean NOT NULL,"
    " outcome text, status_code integer NOT NULL, status_text text NOT NULL,"
    " blocks_written integer NOT NULL, seconds double precision, revision bigint NOT NULL);"
    "CREATE INDEX IF NOT EXISTS tessaro_update_records_serial ON tessaro_update_records (serial, started);"
    "CREATE INDEX IF NOT EXISTS tessaro_update_records_cpu ON tessaro_update_records (cpu_id, started);";

// libpq returns a connection object even when connecting failed, and that one needs PQfinish as
// well.
struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Conn = std::unique_ptr<PGconn, ConnDeleter>;
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// libpq ends its messages with a newline, which would break up the longer texts built from them.
// Null gives an empty string.
std::string Trimmed(const char* text)
{
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// PQexec accepts several commands in one text and runs them as one transaction, so kCreateTable
// makes its table and indexes together or not at all. A null result counts as a failure.
bool Run(PGconn* c, const char* sql, std::string& error)
{
    Result r(PQexec(c, sql));
    const auto st = PQresultStatus(r.get());
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK)
        return true;
    error = Trimmed(PQerrorMessage(c));
    return false;
}

// The upsert of one row: the newest revision of a record wins.
std::string UpsertSql()
{
    // The times are stored locally in milliseconds, while to_timestamp wants seconds. Dividing by
    // 1000.0 keeps the fraction: 1500 gives 1.5, where an integer division would give 1. A null $3
    // stays null, as for an open row.
    std::string sql =
        "INSERT INTO tessaro_update_records (id, started, ended, host, user_name, tool_version, image_version,"
        " cpu_id, serial, port, boot_version, generation, bios_before, bios_after, forced, outcome, status_code,"
        " status_text, blocks_written, seconds, revision) VALUES ($1::uuid, to_timestamp($2::bigint / 1000.0),"
        " to_timestamp($3::bigint / 1000.0)";
    // Starts at 4 because the first three placeholders are written out above. The numbers tested
    // here are positions in the column list, so a column inserted there shifts them.
    for (int i = 4; i <= kColumnsPerRow; ++i) {
        sql += ", $" + std::to_string(i);
        if (i == 12 || i == 17 || i == 19)
            sql += "::integer";
        else if (i == 15)
            sql += "::boolean";
        else if (i == 20)
            sql += "::double precision";
        else if (i == 21)
            sql += "::bigint";
    }
    // Only the columns that Close and ConfirmWritten can change are updated. If the server holds
    // revision 3 and 2 arrives, the WHERE skips the row, yet the statement succeeds, so the sender
    // can mark it as sent.
    sql += ") ON CONFLICT (id) DO UPDATE SET ended = EXCLUDED.ended, port = EXCLUDED.port,"
           " bios_after = EXCLUDED.bios_after, outcome = EXCLUDED.outcome, status_code = EXCLUDED.status_code,"
           " status_text = EXCLUDED.status_text, blocks_written = EXCLUDED.blocks_written,"
           " seconds = EXCLUDED.seconds, revision = EXCLUDED.revision"
           " WHERE tessaro_update_records.revision < EXCLUDED.revision";
    return sql;
}

// The rows in one transaction, pipelined: the statements go out without waiting
// for each answer, so a batch costs about one round trip, not one per row.
bool SendBatch(PGconn* c, const std::vector<Record>& rows, std::string& error)
{
    if (PQenterPipelineMode(c) != 1) {
        error = Trimmed(PQerrorMessage(c));
        return false;
    }
    // After a failing statement the server skips everything up to the sync, COMMIT included, so no
    // row of the batch is kept.
    bool sent = PQsendQueryParams(c, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    std::vector<std::string> values;
    std::vector<const char*> params(kColumnsPerRow);
    for (const Record& r : rows) {
        if (!sent)
            break;
        values.clear();
        std::vector<bool> null;
        // A null pointer is how libpq passes SQL NULL. An empty string would not do for the end
        // time or the seconds, because it does not convert to a number.
        const auto add = [&](std::string v, bool isNull = false) {
            values.push_back(std::move(v));
            null.push_back(isNull);
        };
        // The order of these calls is the order of $1 to $21 in UpsertSql.
        add(r.id);
        add(std::to_string(r.startedMs));
        add(r.endedMs ? std::to_string(*r.endedMs) : std::string(), !r.endedMs);
        add(r.host);
        add(r.user);
        add(r.toolVersion);
        add(r.imageVersion);
        add(r.cpuId);
        add(r.serial);
        add(r.port);
        add(r.bootVersion);
        add(std::to_string(r.generation));
        add(r.biosBefore);
        add(r.biosAfter);
        add(r.forced ? "true" : "false");
        add(r.outcome ? std::string(OutcomeName(*r.outcome)) : std::string(), !r.outcome);
        add(std::to_string(r.statusCode));
        add(r.statusText);
        add(std::to_string(r.blocksWritten));
        add(r.seconds ? std::to_string(*r.seconds) : std::string(), !r.seconds);
        add(std::to_string(r.revision));
        // The pointers are taken only after the last add(), because a growing vector moves its
        // strings and would leave earlier pointers dangling. libpq copies the values when
        // queueing, so `values` can be reused for the next row.
        for (int i = 0; i < kColumnsPerRow; ++i)
            params[std::size_t(i)] = null[std::size_t(i)] ? nullptr : values[std::size_t(i)].c_str();
        sent = PQsendQueryPrepared(c, "tessaro_upsert", kColumnsPerRow, params.data(), nullptr, nullptr, 0) == 1;
    }
    sent = sent && PQsendQueryParams(c, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
    sent = sent && PQpipelineSync(c) == 1;
    if (!sent)
        error = Trimmed(PQerrorMessage(c));
    // Every answer up to the sync; the first failure names the cause, the rest are
    // the statements the server skipped after it.
    bool ok = sent;
    // Does not run when queueing failed, since no sync may be on its way and waiting for it would
    // not end.
    for (bool synced = !sent; !synced;) {
        PGresult* r = PQgetResult(c);
        if (!r) {
            // Null normally just separates the answers of two statements. On a broken connection
            // it would come back for ever, so that case has to leave the loop.
            if (PQstatus(c) != CONNECTION_OK) {
                ok = false;
                if (error.empty())
                    error = Trimmed(PQerrorMessage(c));
                break;
            }
            continue; // the end of one statement's answers
        }
        const auto st = PQresultStatus(r);
        if (st == PGRES_PIPELINE_SYNC) {
            synced = true;
        } else if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
            if (ok && error.empty())
                error = Trimmed(PQresultErrorMessage(r));
            ok = false;
        }
        PQclear(r);
    }
    // The connection must be back in normal mode before the next batch can enter pipeline mode
    // again.
    PQexitPipelineMode(c);
    if (!ok && error.empty())
        error = Trimmed(PQerrorMessage(c));
    return ok;
}

} // namespace

// Only parses the text, as a URL or as key=value pairs, and connects to nothing. libpq may give no
// message, for instance when out of memory, hence the fallback text.
bool ValidServerUrl(const std::string& url, std::string& error)
{
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &message);
    if (!options) {
        error = message ? Trimmed(message) : "not a PostgreSQL connection text";
        PQfreemem(message);
        return false;
    }
    PQconninfoFree(options);
    return true;
}

bool HasPassword(const std::string& url)
{
    PQconninfoOption* options = PQconninfoParse(url.c_str(), nullptr);
    if (!options)
        return false;
    bool has = false;
    // The option array ends with a null keyword. A password that is present but empty counts as
    // none.
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if (std::string_view(o->keyword) == "password" && o->val && *o->val)
            has = true;
    PQconninfoFree(options);
    return has;
}

std::string Redacted(const std::string& url)
{
    std::string error;
    // Text that libpq cannot parse is not shown at all, because there is no telling where a
    // password would sit in it.
    if (!ValidServerUrl(url, error))
        return "(unreadable server address)";
    if (std::regex_search(url, std::regex(R"(^postgres(ql)?://)"))) {
        // In a URL, "bench:abc@" becomes "bench:***@" here, and a "password=abc" parameter becomes
        // "password=***" in the next step. The last line does the same for key=value text, where a
        // quoted value may contain spaces.
        const std::string shown =
            std::regex_replace(url, std::regex(R"(^(postgres(ql)?://[^:/@?]*):[^@/?]*@)"), "$1:***@");
        return std::regex_replace(shown, std::regex(R"(([?&]password=)[^&]*)"), "$1***");
    }
    return std::regex_replace(url, std::regex(R"((password\s*=\s*)('([^'\\]|\\.)*'|\S+))"), "$1***");
}

// Returns through `result` alone: ok is set only once Pending comes back empty, and waiting is
// counted anew on each way out, -1 if that count fails.
PushResult PushPending(HistoryStore& store, const std::string& url, int connectTimeoutS)
{
    PushResult result;
    const std::string timeout = std::to_string(connectTimeoutS);
    // The URL comes last, so that what it says wins; a password it lacks comes from
    // PGPASSWORD or the password file, as libpq looks for them.
    const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
    const char* vals[] = {timeout.c_str(), "tessaro-update", url.c_str(), nullptr};
    // The final 1 lets libpq expand dbname as a full connection text; with 0 the whole URL would
    // be taken for a database name.
    Conn c(PQconnectdbParams(keys, vals, 1));
    std::string ignored;
    if (!c || PQstatus(c.get()) != CONNECTION_OK) {
        result.error = "cannot reach the history server " + Redacted(url) + ": " +
                       (c ? Trimmed(PQerrorMessage(c.get())) : std::string("out of memory"));
        result.waiting = store.PendingCount(ignored);
        return result;
    }
    // The server's notices ("already exists, skipping") are no news to the operator.
    PQsetNoticeProcessor(c.get(), [](void*, const char*) {}, nullptr);
    // A server that stops answering must not hold the sender for long.
    Run(c.get(), "SET statement_timeout = 30000", ignored);
    std::string error;
    if (!Run(c.get(), kCreateTable, error)) {
        // Two benches creating the table at the same moment: the loser sees it now.
        std::string again;
        if (!Run(c.get(), kCreateTable, again)) {
            // Reports the first attempt's cause; that of the second is dropped.
            result.error = "history server " + Redacted(url) + ": " + error;
            result.waiting = store.PendingCount(ignored);
            return result;
        }
    }
    {
        const std::string upsert = UpsertSql();
        Result prepared(PQprepare(c.get(), "tessaro_upsert", upsert.c_str(), kColumnsPerRow, nullptr));
        if (PQresultStatus(prepared.get()) != PGRES_COMMAND_OK) {
            result.error = "history server " + Redacted(url) + ": " + Trimmed(PQerrorMessage(c.get()));
            result.waiting = store.PendingCount(ignored);
            return result;
        }
    }
    // With 2500 rows waiting, the rounds take 1000, 1000 and 500, and a fourth finds none and ends
    // the loop. The store's mutex is free while a batch travels, so updates can go on recording; a
    // row changed meanwhile returns in a later round.
    for (;;) {
        const auto rows = store.Pending(kBatchRows, error);
        if (!rows) {
            result.error = error;
            break;
        }
        if (rows->empty()) {
            result.ok = true;
            break;
        }
        if (!SendBatch(c.get(), *rows, error)) {
            result.error = "history server " + Redacted(url) + ": " + error;
            break;
        }
        std::vector<std::pair<std::string, std::int64_t>> sent;
        for (const Record& r : *rows)
            sent.emplace_back(r.id, r.revision);
        // Should this fail, the rows go again later and change nothing there.
        if (!store.MarkSent(sent, error)) {
            result.error = error;
            break;
        }
        // Counts rows sent, not distinct records: one that changed during the push is counted once
        // for each revision sent.
        result.sent += std::int64_t(rows->size());
    }
    result.waiting = store.PendingCount(ignored);
    return result;
}

} // namespace tessaro::records
