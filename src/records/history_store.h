#pragma once
// The local history of update attempts: one SQLite file per user (and one for demo
// runs). Many processes record into the same file at once: WAL, one transaction per
// change, and a busy timeout long enough that none of them fails on a held lock.
// The file is also the outbox for a factory server: every change raises the row's
// revision, and a row is pending until the server has acknowledged that revision.
#include "records/record.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace tessaro::records {

inline constexpr int kSchemaVersion = 1;

struct Filter {
    std::optional<std::string> serial, cpuId, port;
    std::optional<std::int64_t> sinceMs;
    std::optional<RecordOutcome> outcome;
    std::optional<int> limit;
};

class HistoryStore {
public:
    // Creates the file and its folder when missing and brings an older schema up to
    // date. Null, with `error` set, when the file cannot be used; a file written by a
    // newer version of the tool is refused and left exactly as it is.
    static std::unique_ptr<HistoryStore> Open(const std::filesystem::path& path, std::string& error);
    ~HistoryStore();
    HistoryStore(const HistoryStore&) = delete;
    HistoryStore& operator=(const HistoryStore&) = delete;

    const std::filesystem::path& Path() const { return path_; }

    // A new open row owned by this process.
    bool Insert(const Record& record, std::string& error);
    // Closes the row `id` with the attempt's end.
    bool Close(const std::string& id, std::int64_t endedMs, double seconds, const RecordEnd& end,
               std::string& error);
    // A write closed as failed because its unit could not be identified as it left
    // the boot loader, whose same chip then came back with `biosAfter`: written.
    bool ConfirmWritten(const std::string& id, const std::string& biosAfter, std::string& error);

    // Newest first. Open rows whose process is gone are marked interrupted first.
    std::optional<std::vector<Record>> Query(const Filter& filter, std::string& error);

    // Open rows of this host whose owning process is gone (ended, killed, or from
    // before the last boot) become "interrupted"; their count.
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
    int MarkInterruptedLocked(std::string& error);
    bool PrepareOutboxLocked(std::string& error);

    sqlite3* db_;
    std::filesystem::path path_;
    std::mutex mutex_; // one connection, shared by the update threads of one process
    bool outboxReady_ = false;
};

// This process as an owner of open rows: the process id, its start time, the boot.
struct Owner {
    long pid = 0;
    std::int64_t start = 0; // clock ticks after boot, from /proc
    std::string boot;       // /proc/sys/kernel/random/boot_id
};
Owner ThisProcess();
std::string HostName();
bool OwnerAlive(const Owner& owner);

} // namespace tessaro::records
