// The history file's side of rows the server refused: which revision, and the
// server's reason. Two columns added beside the schema's own, so that a file keeps
// working with any tool version that reads it by column name.
#include "records/history_store.h"

#include <sqlite3.h>

namespace tessaro::records {
namespace {

struct Stmt {
    Stmt(sqlite3* db, const char* sql) { rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~Stmt() { sqlite3_finalize(s); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;
    sqlite3_stmt* s = nullptr;
    int rc;
};

std::string Text(sqlite3_stmt* s, int col)
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return p ? std::string(p, std::size_t(sqlite3_column_bytes(s, col))) : std::string();
}

bool HasColumn(sqlite3* db, bool& has)
{
    Stmt q(db, "SELECT count(*) FROM pragma_table_info('records') WHERE name = 'refused_revision'");
    if (q.rc != SQLITE_OK || sqlite3_step(q.s) != SQLITE_ROW)
        return false;
    has = sqlite3_column_int(q.s, 0) > 0;
    return true;
}

} // namespace

bool HistoryStore::PrepareOutbox(std::string& error)
{
    std::lock_guard lock(mutex_);
    return PrepareOutboxLocked(error);
}

bool HistoryStore::PrepareOutboxLocked(std::string& error)
{
    if (outboxReady_)
        return true;
    bool has = false;
    if (!HasColumn(db_, has)) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    if (has)
        return outboxReady_ = true;
    if (!Exec("BEGIN IMMEDIATE", error))
        return false;
    std::string ignored;
    if (!HasColumn(db_, has)) {
        error = sqlite3_errmsg(db_);
        Exec("ROLLBACK", ignored);
        return false;
    }
    if (!has && (!Exec("ALTER TABLE records ADD COLUMN refused_revision INTEGER NOT NULL DEFAULT 0", error) ||
                 !Exec("ALTER TABLE records ADD COLUMN server_refusal TEXT", error))) {
        Exec("ROLLBACK", ignored);
        return false;
    }
    return outboxReady_ = Exec("COMMIT", error);
}

bool HistoryStore::MarkRefused(const std::string& id, std::int64_t revision, const std::string& reason,
                               std::string& error)
{
    std::lock_guard lock(mutex_);
    if (!PrepareOutboxLocked(error))
        return false;
    Stmt u(db_, "UPDATE records SET refused_revision = max(refused_revision, ?2), server_refusal = ?3 WHERE id = ?1");
    if (u.rc != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    sqlite3_bind_text(u.s, 1, id.data(), int(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(u.s, 2, revision);
    sqlite3_bind_text(u.s, 3, reason.data(), int(reason.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(u.s) != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

std::optional<std::vector<HistoryStore::Refusal>> HistoryStore::Refused(std::string& error)
{
    std::lock_guard lock(mutex_);
    if (!PrepareOutboxLocked(error))
        return std::nullopt;
    Stmt q(db_, "SELECT id, coalesce(server_refusal, '') FROM records"
                " WHERE refused_revision = revision AND sent_revision < revision ORDER BY started_ms");
    if (q.rc != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        return std::nullopt;
    }
    std::vector<Refusal> rows;
    int rc;
    while ((rc = sqlite3_step(q.s)) == SQLITE_ROW)
        rows.push_back({Text(q.s, 0), Text(q.s, 1)});
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        return std::nullopt;
    }
    return rows;
}

} // namespace tessaro::records
