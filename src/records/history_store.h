#pragma once
// The local history of update attempts: one SQLite file per user (and one for demo
// runs). Many processes record into the same file at once: WAL, one transaction per
// batch of changes. The file is also the outbox for a factory server: every change
// raises the row's revision, and a row is pending until the server has acknowledged
// that revision.
#include "records/record.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace tessaro::records {

inline constexpr int kSchemaVersion = 3;

// An open row of another host cannot be checked: past this age it is shown and
// sent as interrupted (no update runs this long).
inline constexpr std::int64_t kDefaultStaleAfterMs = 60 * 60 * 1000;

struct Filter {
    std::optional<std::string> serial, cpuId, port; // serial: the 8-bit text or the exact USB serial
    std::optional<std::int64_t> sinceMs;
    std::optional<RecordOutcome> outcome;
    std::optional<int> limit;
};

// This process as an owner of open rows: the process id, its start time, the boot.
struct Owner {
    long pid = 0;
    std::int64_t start = 0; // clock ticks after boot, from /proc (Windows: its creation time)
    std::string boot;       // /proc/sys/kernel/random/boot_id (Windows: none, the time is unique)
};

class HistoryStore {
public:
    enum class Use {
        Shared,   // waits out other writers for long (history push, the sender)
        Recorder, // waits briefly: the recorder keeps what it could not write and retries
        Read,     // `history`: read-only when the file may not be written
    };
    // Creates the file and its folder when missing and brings an older schema up to
    // date. Null, with `error` set, when the file cannot be used; a file written by a
    // newer version of the tool is refused and left exactly as it is. A file opened
    // to read that cannot be written (or brought up to date) is read as it is.
    // `transient`, when given, tells whether a failure may pass by itself (a held
    // lock, a full disk) or never will (a newer file, a folder in its place).
    static std::unique_ptr<HistoryStore> Open(const std::filesystem::path& path, std::string& error,
                                              Use use = Use::Shared, bool* transient = nullptr);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    bool ReadOnly() const { return readOnly_; }
    void SetStaleAfter(std::int64_t ms) { staleAfterMs_ = ms; }
    // Whether the last failure may pass by itself (a held lock, a full disk, an I/O error).
    bool LastFailureTransient() const { return transient_; }

    // Copies the write-ahead log into the file as far as no other process holds it,
    // and syncs both. A recorder's connection closes without this (its close ends
    // the program): the recorder calls it where nobody waits, and so the log stays
    // as large as one run's changes, every commit safe from a crash, and from a
    // power loss once the system has written it back or at the next copy.
    void CopyLog();

    // One transaction around many changes; each change alone is atomic without one.
    bool Begin(std::string& error);
    bool Commit(std::string& error);
    void Rollback();

    // A new open row, owned by `owner` (this process when none is given).
    bool Insert(const Record& record, std::string& error, const Owner* owner = nullptr);
    // Closes the row `id` with the attempt's end.
    bool Close(const std::string& id, std::int64_t endedMs, double seconds, const RecordEnd& end, std::string& error);
    // A write closed as failed because its unit could not be identified as it left
    // the boot loader, whose unit then came back: it ends as `end` tells (its outcome,
    // status code and text, Bios after), its times as they were.
    bool Returned(const std::string& id, const RecordEnd& end, std::string& error);
    // Another present unit reported the CPU identity of the row `id`'s unit: neither
    // confirms the other. Open or closed, the row says so from now on.
    bool MarkIdentityConflict(const std::string& id, std::string& error);

    // Newest first, handed over one at a time as they are read; `row` returns false
    // to stop. Open rows whose owner is gone (or, of another host, stale) are marked
    // interrupted first where the file can be written at once, and shown so anyway.
    bool Each(const Filter& filter, const std::function<bool(const Record&)>& row, std::string& error);
    std::optional<std::vector<Record>> Query(const Filter& filter, std::string& error);

    // Open rows of this host whose owning process is gone (ended, killed, or from
    // before the last boot), and stale open rows of other hosts, become
    // "interrupted"; their count.
    int MarkInterrupted(std::string& error);

    // Rows whose newest revision the server has not acknowledged, oldest first.
    std::optional<std::vector<Record>> Pending(int limit, std::string& error);
    std::int64_t PendingCount(std::string& error);
    // The server holds these revisions now.
    bool MarkSent(const std::vector<std::pair<std::string, std::int64_t>>& sent, std::string& error);

    // Rows the server refused (history_outbox.cpp). A refused revision is set aside,
    // not sent again, until the row changes; the row itself stays exactly as it is.
    // The columns for it are added by the first outbox call (the sender's), off the
    // update's path.
    bool PrepareOutbox(std::string& error);
    bool MarkRefused(const std::string& id, std::int64_t revision, const std::string& reason, std::string& error);
    struct Refusal {
        std::string id, reason;
    };
    // Rows whose newest revision the server refused, oldest first.
    std::optional<std::vector<Refusal>> Refused(std::string& error);

private:
    HistoryStore(sqlite3* db, std::filesystem::path path) : db_(db), path_(std::move(path)) {}
    bool Exec(const char* sql, std::string& error);
    bool Failed(std::string& error);
    sqlite3_stmt* Prepared(int which, const char* sql, std::string& error);
    int MarkInterruptedLocked(std::string& error);
    bool PrepareOutboxLocked(std::string& error);
    bool Gone(const std::string& host, const Owner& owner, std::int64_t startedMs) const;

    sqlite3* db_;
    std::filesystem::path path_;
    int schema_ = kSchemaVersion; // lower only for an old file that could not be brought forward
    bool readOnly_ = false;
    bool transient_ = false;
    std::int64_t staleAfterMs_ = kDefaultStaleAfterMs;
    sqlite3_stmt* prepared_[4] = {}; // kept for the life of the connection: no compile per change
    std::recursive_mutex mutex_;     // one connection, shared by the threads of one process
    bool outboxReady_ = false;
};

Owner ThisProcess();
std::string HostName();
bool OwnerAlive(const Owner& owner);

} // namespace tessaro::records
