// The libpq side of sending, built as a module that the tool loads only where a
// server is configured. Every wait is a poll on the connection's socket with the
// caller's deadline, so a frozen server or a dead network path holds nothing past it.
#include "records/server_link.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace tessaro::records {
namespace {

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
    "CREATE INDEX IF NOT EXISTS tessaro_update_records_cpu ON tessaro_update_records (cpu_id, started);"
    "CREATE INDEX IF NOT EXISTS tessaro_update_records_open ON tessaro_update_records (started)"
    " WHERE outcome IS NULL;";

// The newest revision of a record wins; a row sent twice or late changes nothing.
const char* const kUpsert =
    "INSERT INTO tessaro_update_records (id, started, ended, host, user_name, tool_version, image_version,"
    " cpu_id, serial, port, boot_version, generation, bios_before, bios_after, forced, outcome, status_code,"
    " status_text, blocks_written, seconds, revision) VALUES ($1::uuid, to_timestamp($2::bigint / 1000.0),"
    " to_timestamp($3::bigint / 1000.0), $4, $5, $6, $7, $8, $9, $10, $11, $12::integer, $13, $14,"
    " $15::boolean, $16, $17::integer, $18, $19::integer, $20::double precision, $21::bigint)"
    " ON CONFLICT (id) DO UPDATE SET ended = EXCLUDED.ended, port = EXCLUDED.port,"
    " bios_after = EXCLUDED.bios_after, outcome = EXCLUDED.outcome, status_code = EXCLUDED.status_code,"
    " status_text = EXCLUDED.status_text, blocks_written = EXCLUDED.blocks_written,"
    " seconds = EXCLUDED.seconds, revision = EXCLUDED.revision"
    " WHERE tessaro_update_records.revision < EXCLUDED.revision";

std::string Trimmed(const char* text)
{
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Waits, in short slices so that a shortened deadline counts at once, until the
// socket is ready; false when the deadline passed first.
bool WaitSocket(PGconn* c, bool forRead, bool forWrite, const Deadline& deadline)
{
    for (;;) {
        const std::int64_t left = deadline.RemainingMs();
        if (left <= 0)
            return false;
#ifdef _WIN32
        // libpq's socket is a Winsock SOCKET; PQsocket gives it as an int.
        const int socket = PQsocket(c);
        if (socket < 0)
            return true; // no socket: the next libpq call reports why
        WSAPOLLFD fd{SOCKET(socket), short((forRead ? POLLRDNORM : 0) | (forWrite ? POLLWRNORM : 0)), 0};
        const int n = ::WSAPoll(&fd, 1, int(std::min<std::int64_t>(left, 50)));
        if (n != 0)
            return true;
#else
        pollfd fd{PQsocket(c), short((forRead ? POLLIN : 0) | (forWrite ? POLLOUT : 0)), 0};
        if (fd.fd < 0)
            return true; // no socket: the next libpq call reports why
        const int n = ::poll(&fd, 1, int(std::min<std::int64_t>(left, 50)));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return true;
#endif
    }
}

class PqLink final : public ServerLink {
public:
    ~PqLink() override
    {
        if (c_)
            PQfinish(c_);
    }

    bool Connect(const std::string& address, const Deadline& deadline, std::string& error) override
    {
        // Without a hook of libpq's own, OpenSSL asks for an encrypted client key's
        // pass phrase on the terminal and waits there: libpq's default hook gives
        // sslpassword, or nothing, and the connection fails with the reason.
        static std::once_flag quietKey;
        std::call_once(quietKey, [] { PQsetSSLKeyPassHook_OpenSSL(PQdefaultSSLKeyPassHook_OpenSSL); });
        // libpq's own timeouts as well, for the parts that do not poll: whole seconds,
        // at least 2 as libpq asks. Keepalives and tcp_user_timeout notice a peer that
        // went silent under a sent request. The address comes after these, so what it
        // says wins; a password it lacks comes from PGPASSWORD or the password file.
        // The client encoding comes after it: the rows are UTF-8, and a session read
        // in the database's encoding or PGCLIENTENCODING would keep them changed.
        const std::string timeout = std::to_string(std::max<std::int64_t>(2, (deadline.RemainingMs() + 999) / 1000));
        const char* keys[] = {
            "connect_timeout",  "keepalives",       "keepalives_idle", "keepalives_interval", "keepalives_count",
            "tcp_user_timeout", "application_name", "dbname",          "client_encoding",     nullptr};
        const char* vals[] = {timeout.c_str(), "1",    "5",    "2", "2", "10000", "tessaro-update",
                              address.c_str(), "UTF8", nullptr};
        c_ = PQconnectStartParams(keys, vals, 1);
        if (!c_ || PQstatus(c_) == CONNECTION_BAD) {
            error = c_ ? Trimmed(PQerrorMessage(c_)) : "out of memory";
            return false;
        }
        PostgresPollingStatusType state = PGRES_POLLING_WRITING;
        while (state != PGRES_POLLING_OK) {
            if (state == PGRES_POLLING_FAILED) {
                error = Trimmed(PQerrorMessage(c_));
                return false;
            }
            if (!WaitSocket(c_, state == PGRES_POLLING_READING, state == PGRES_POLLING_WRITING, deadline)) {
                error = "no answer within the time allowed";
                return false;
            }
            state = PQconnectPoll(c_);
        }
        if (PQsetnonblocking(c_, 1) != 0) {
            error = Trimmed(PQerrorMessage(c_));
            return false;
        }
        // The server's notices are no news to the operator.
        PQsetNoticeProcessor(
            c_, [](void*, const char*) {}, nullptr);
        // The server gives up what we gave up on; statements wait on locks no longer.
        const std::string limits =
            "SET statement_timeout = " + std::to_string(std::max<std::int64_t>(1000, deadline.RemainingMs())) +
            "; SET lock_timeout = " + std::to_string(std::max<std::int64_t>(1000, deadline.RemainingMs()));
        if (!Exec(limits.c_str(), deadline, error))
            return false;
        if (!EnsureTable(deadline, error))
            return false;
        return Run([&] { return PQsendPrepare(c_, "tessaro_upsert", kUpsert, kServerColumns, nullptr); }, deadline,
                   error);
    }

    SendOutcome Send(const std::vector<ServerRow>& rows, const Deadline& deadline) override
    {
        SendOutcome out;
        if (PQenterPipelineMode(c_) != 1) {
            out.error = Trimmed(PQerrorMessage(c_));
            return out;
        }
        bool queued = PQsendQueryParams(c_, "BEGIN", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
        std::array<const char*, kServerColumns> params{};
        for (const ServerRow& row : rows) {
            if (!queued)
                break;
            for (int i = 0; i < kServerColumns; ++i)
                params[std::size_t(i)] = row[std::size_t(i)] ? row[std::size_t(i)]->c_str() : nullptr;
            queued = PQsendQueryPrepared(c_, "tessaro_upsert", kServerColumns, params.data(), nullptr, nullptr, 0) == 1;
        }
        queued = queued && PQsendQueryParams(c_, "COMMIT", 0, nullptr, nullptr, nullptr, nullptr, 0) == 1;
        queued = queued && PQpipelineSync(c_) == 1;
        if (!queued) {
            out.error = Trimmed(PQerrorMessage(c_));
            return out;
        }
        if (!Flush(deadline, out.error))
            return out;
        // Every answer up to the sync: statement 0 is BEGIN, 1..n the rows.
        std::size_t statement = 0;
        bool failed = false;
        std::string state;
        for (;;) {
            PGresult* r = nullptr;
            if (!NextResult(deadline, r, out.error))
                return out;
            if (!r) {
                ++statement; // the end of one statement's answers
                continue;
            }
            const auto st = PQresultStatus(r);
            if (st == PGRES_PIPELINE_SYNC) {
                PQclear(r);
                break;
            }
            if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_PIPELINE_ABORTED && !failed) {
                failed = true;
                out.error = Trimmed(PQresultErrorMessage(r));
                const char* code = PQresultErrorField(r, PG_DIAG_SQLSTATE);
                state = code ? code : "";
                out.refusedRow = statement - 1;
                // Bad data or a broken constraint belongs to this row alone.
                const bool rowFault = statement >= 1 && statement <= rows.size() &&
                                      (state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0 ||
                                       state.rfind("54", 0) == 0);
                out.kind = rowFault ? SendOutcome::Kind::Refused : SendOutcome::Kind::Failed;
            }
            PQclear(r);
        }
        PQexitPipelineMode(c_);
        if (!failed) {
            out.kind = SendOutcome::Kind::Sent;
            return out;
        }
        // An explicit transaction stays open and failed past the sync.
        if (PQtransactionStatus(c_) == PQTRANS_INERROR) {
            std::string ignored;
            if (!Exec("ROLLBACK", deadline, ignored) && out.kind == SendOutcome::Kind::Refused) {
                out.kind = SendOutcome::Kind::Failed;
            }
        }
        return out;
    }

    std::int64_t CloseStale(std::int64_t ageS, const Deadline& deadline, std::string& error) override
    {
        const std::string age = std::to_string(ageS);
        const char* params[] = {age.c_str()};
        std::int64_t changed = -1;
        const bool ok = Run(
            [&] {
                return PQsendQueryParams(
                    c_,
                    "UPDATE tessaro_update_records SET outcome = 'interrupted'"
                    " WHERE outcome IS NULL AND started < now() - make_interval(secs => $1::bigint)",
                    1, nullptr, params, nullptr, nullptr, 0);
            },
            deadline, error, [&](PGresult* r) { changed = std::strtoll(PQcmdTuples(r), nullptr, 10); });
        return ok ? changed : -1;
    }

    // The table, made here only when it is missing (by a role that may).
    bool EnsureTable(const Deadline& deadline, std::string& error)
    {
        bool present = false;
        const auto exists = [&] {
            return Run(
                [&] { return PQsendQuery(c_, "SELECT to_regclass('tessaro_update_records') IS NOT NULL"); }, deadline,
                error,
                [&](PGresult* r) { present = PQntuples(r) == 1 && std::string_view(PQgetvalue(r, 0, 0)) == "t"; });
        };
        if (!exists())
            return false;
        if (present)
            return true;
        std::string why;
        if (Exec(kCreateTable, deadline, why))
            return true;
        // Another bench may have made it at the same moment.
        if (exists() && present)
            return true;
        error = "the table tessaro_update_records is missing and this role may not make it (" + why +
                "); an administrator makes it once with the tool's SQL file";
        return false;
    }

private:
    bool Exec(const char* sql, const Deadline& deadline, std::string& error)
    {
        return Run([&] { return PQsendQuery(c_, sql); }, deadline, error);
    }

    // Sends with `send`, then reads every result; `each` sees the successful ones.
    template <typename SendFn, typename EachFn = void (*)(PGresult*)>
    bool Run(
        SendFn send, const Deadline& deadline, std::string& error, EachFn each = [](PGresult*) {})
    {
        if (send() != 1) {
            error = Trimmed(PQerrorMessage(c_));
            return false;
        }
        if (!Flush(deadline, error))
            return false;
        bool ok = true;
        for (;;) {
            PGresult* r = nullptr;
            if (!NextResult(deadline, r, error))
                return false;
            if (!r)
                return ok;
            const auto st = PQresultStatus(r);
            if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
                each(r);
            } else if (ok) {
                ok = false;
                error = Trimmed(PQresultErrorMessage(r));
            }
            PQclear(r);
        }
    }

    // Everything queued goes out; answers that arrive meanwhile are read, so that a
    // server blocked on its own full send buffer never blocks us.
    bool Flush(const Deadline& deadline, std::string& error)
    {
        for (;;) {
            const int f = PQflush(c_);
            if (f == 0)
                return true;
            if (f < 0) {
                error = Trimmed(PQerrorMessage(c_));
                return false;
            }
            if (!WaitSocket(c_, true, true, deadline)) {
                error = "no answer within the time allowed";
                return false;
            }
            if (PQconsumeInput(c_) != 1) {
                error = Trimmed(PQerrorMessage(c_));
                return false;
            }
        }
    }

    // The next result without blocking past the deadline; null at a statement's end.
    bool NextResult(const Deadline& deadline, PGresult*& result, std::string& error)
    {
        while (PQisBusy(c_)) {
            if (!WaitSocket(c_, true, false, deadline)) {
                error = "no answer within the time allowed";
                return false;
            }
            if (PQconsumeInput(c_) != 1) {
                error = Trimmed(PQerrorMessage(c_));
                return false;
            }
        }
        result = PQgetResult(c_);
        if (!result && PQstatus(c_) != CONNECTION_OK) {
            error = Trimmed(PQerrorMessage(c_));
            return false;
        }
        return true;
    }

    PGconn* c_ = nullptr;
};

ServerLink* MakeLink()
{
    return new PqLink;
}

bool OneOf(std::string_view value, std::initializer_list<std::string_view> allowed)
{
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

bool CheckAddress(const char* address, std::string* error)
{
    char* message = nullptr;
    PQconninfoOption* options = PQconninfoParse(address, &message);
    if (!options) {
        *error = message ? Trimmed(message) : "not a PostgreSQL connection text";
        PQfreemem(message);
        return false;
    }
    // libpq checks these only when it connects: a bench should hear of a typing
    // fault at start, not when its first record is sent.
    bool ok = true;
    for (PQconninfoOption* o = options; o->keyword && ok; ++o) {
        if (!o->val)
            continue;
        const std::string_view key = o->keyword, value = o->val;
        const auto bad = [&](const char* allowed) {
            ok = false;
            *error = "invalid " + std::string(key) + " value \"" + std::string(value) + "\" (" + allowed + ")";
        };
        if (key == "sslmode" && !OneOf(value, {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}))
            bad("disable, allow, prefer, require, verify-ca or verify-full");
        else if (key == "gssencmode" && !OneOf(value, {"disable", "prefer", "require"}))
            bad("disable, prefer or require");
        else if (key == "target_session_attrs" &&
                 !OneOf(value, {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"}))
            bad("any, read-write, read-only, primary, standby or prefer-standby");
        else if (key == "port" && value.find_first_not_of("0123456789,") != std::string_view::npos)
            bad("a port number, or several separated by commas");
        else if ((key == "connect_timeout" || key == "keepalives" || key == "keepalives_idle" ||
                  key == "keepalives_interval" || key == "keepalives_count" || key == "tcp_user_timeout") &&
                 (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos))
            bad("a whole number");
    }
    PQconninfoFree(options);
    return ok;
}

const ServerModule kModule{kServerModuleVersion, MakeLink, CheckAddress};

} // namespace
} // namespace tessaro::records

extern "C" __attribute__((visibility("default"))) const tessaro::records::ServerModule* tessaro_server_module()
{
    return &tessaro::records::kModule;
}
