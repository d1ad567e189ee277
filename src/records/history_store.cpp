#include "records/history_store.h"

#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <tuple>

#include <cstdlib>

#ifdef _WIN32
#include "common/utf8.h"

#include <windows.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace tessaro::records {
namespace fs = std::filesystem;
namespace {

// Long enough for 32 recorders that each hold the write lock for a moment.
constexpr int kBusyTimeoutMs = 30000;
// The recorder keeps what it could not write and tries again: a held lock must not
// hold an update, nor the end of the process for long.
constexpr int kRecorderBusyTimeoutMs = 250;
// `history` marks gone owners' rows only when the file is free at once; it shows
// them as interrupted either way.
constexpr int kReaderBusyTimeoutMs = 100;

// The schema, one step per version; a file is brought forward step by step.
const char* const kMigrations[] = {
    // 1: the first schema.
    "CREATE TABLE records ("
    " id TEXT PRIMARY KEY NOT NULL,"
    " started_ms INTEGER NOT NULL,"
    " ended_ms INTEGER,"
    " host TEXT NOT NULL, user_name TEXT NOT NULL, tool_version TEXT NOT NULL, image_version TEXT NOT NULL,"
    " cpu_id TEXT NOT NULL, serial TEXT NOT NULL, port TEXT NOT NULL,"
    " boot_version TEXT NOT NULL, generation INTEGER NOT NULL,"
    " bios_before TEXT NOT NULL, bios_after TEXT NOT NULL, forced INTEGER NOT NULL,"
    " outcome TEXT,"
    " status_code INTEGER NOT NULL, status_text TEXT NOT NULL, blocks_written INTEGER NOT NULL, seconds REAL,"
    " owner_pid INTEGER NOT NULL, owner_start INTEGER NOT NULL, owner_boot TEXT NOT NULL,"
    " revision INTEGER NOT NULL, sent_revision INTEGER NOT NULL DEFAULT 0);"
    "CREATE INDEX records_started ON records(started_ms);"
    "CREATE INDEX records_serial ON records(serial, started_ms);"
    "CREATE INDEX records_cpu ON records(cpu_id, started_ms);"
    "CREATE INDEX records_open ON records(host) WHERE outcome IS NULL;"
    "CREATE INDEX records_pending ON records(started_ms) WHERE sent_revision < revision;",
    // 2: the unit's exact USB serial (UTF-8) beside the 8-bit text it sends.
    ("ALTER TABLE records ADD COLUMN usb_serial TEXT NOT NULL DEFAULT '';"
     "CREATE INDEX records_usb_serial ON records(usb_serial, started_ms);"),
    // 3: another present unit reported the same CPU identity.
    "ALTER TABLE records ADD COLUMN identity_conflict INTEGER NOT NULL DEFAULT 0;",
};
// The entry at index n takes a file from version n to n + 1, so there must be exactly
// kSchemaVersion entries. Changing one without the other fails to build here instead of letting
// Open read past the array.
static_assert(std::size(kMigrations) == kSchemaVersion);

// A prepared statement that finalises itself.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
    // One of the connection's kept statements: reset for the next use, not finalised.
    explicit Statement(sqlite3_stmt* kept) : stmt_(kept), rc_(kept ? SQLITE_OK : SQLITE_ERROR), kept_(true) {}
    ~Statement()
    {
        if (kept_) {
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
        } else {
            sqlite3_finalize(stmt_);
        }
    }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool Ok() const { return rc_ == SQLITE_OK; }
    sqlite3_stmt* get() const { return stmt_; }
    void Bind(int i, const std::string& text)
    {
        sqlite3_bind_text(stmt_, i, text.data(), int(text.size()), SQLITE_TRANSIENT);
    }
    void Bind(int i, std::int64_t value) { sqlite3_bind_int64(stmt_, i, value); }
    void Bind(int i, double value) { sqlite3_bind_double(stmt_, i, value); }
    void BindNull(int i) { sqlite3_bind_null(stmt_, i); }
    int Step() { return sqlite3_step(stmt_); }
    std::string Text(int col) const
    {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
        return p ? std::string(p, std::size_t(sqlite3_column_bytes(stmt_, col))) : std::string();
    }
    std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
    bool Null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
    double Real(int col) const { return sqlite3_column_double(stmt_, col); }

private:
    sqlite3_stmt* stmt_ = nullptr;
    int rc_;
    bool kept_ = false;
};

// Errors that may pass by themselves: another process's lock, a full disk, a file
// system that went away for a moment.
bool IsTransient(int code)
{
    switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOMEM:
    case SQLITE_READONLY: return true;
    default: return false;
    }
}

std::string ErrorOf(sqlite3* db)
{
    return sqlite3_errmsg(db);
}

#ifdef _WIN32
// The process's creation time (100 ns steps since 1601); 0 when it is gone. An
// instant of the wall clock: no process after a reboot has the same id and time.
std::int64_t StartTicks(long pid)
{
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!process)
        return 0;
    FILETIME created{}, exited{}, kernel{}, user{};
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE &&
                         ::GetProcessTimes(process, &created, &exited, &kernel, &user);
    ::CloseHandle(process);
    return running ? (std::int64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime : 0;
}

bool Writable(const fs::path& path)
{
    return ::_waccess(path.c_str(), 2) == 0;
}
#else
std::string ReadFirstLine(const char* path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Field 22 of /proc/PID/stat: the process's start in clock ticks after boot; 0 when gone.
std::int64_t StartTicks(long pid)
{
    const std::string stat = ReadFirstLine(("/proc/" + std::to_string(pid) + "/stat").c_str());
    const auto close = stat.rfind(')'); // the command name may hold spaces and parentheses
    if (close == std::string::npos)
        return 0;
    // Skips the parenthesis and the space after it, so the first word read is field 3. For "7 (my
    // (x) tool) S 1 ..." the rest begins at "S", and counting from 3 stays right whatever the
    // command name holds.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22)
            return std::strtoll(field.c_str(), nullptr, 10);
    // Reached when the line ends before field 22. Callers treat 0 as "no such process".
    return 0;
}

bool Writable(const fs::path& path)
{
    return ::access(path.c_str(), W_OK) == 0;
}
#endif

// The path as SQLite and the messages take it: UTF-8 (the native form on Linux).
std::string PathText(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

constexpr const char* kColumns =
    "id, started_ms, ended_ms, host, user_name, tool_version, image_version, cpu_id, serial, port, boot_version,"
    " generation, bios_before, bios_after, forced, outcome, status_code, status_text, blocks_written, seconds,"
    " revision, owner_pid, owner_start, owner_boot, ";
// The last columns: a file of the first schema has no USB serial, one of the
// second no identity conflict.
std::string Columns(int schema)
{
    return std::string(kColumns) + (schema >= 2 ? "usb_serial" : "''") + (schema >= 3 ? ", identity_conflict" : ", 0");
}

Owner OwnerOf(const Statement& s)
{
    Owner o;
    o.pid = long(s.Int(21));
    o.start = s.Int(22);
    o.boot = s.Text(23);
    return o;
}

Record RowOf(const Statement& s)
{
    Record r;
    r.id = s.Text(0);
    r.startedMs = s.Int(1);
    if (!s.Null(2))
        r.endedMs = s.Int(2);
    r.host = s.Text(3);
    r.user = s.Text(4);
    r.toolVersion = s.Text(5);
    r.imageVersion = s.Text(6);
    r.cpuId = s.Text(7);
    r.serial = s.Text(8);
    r.port = s.Text(9);
    r.bootVersion = s.Text(10);
    r.generation = int(s.Int(11));
    r.biosBefore = s.Text(12);
    r.biosAfter = s.Text(13);
    r.forced = s.Int(14) != 0;
    if (!s.Null(15))
        r.outcome = OutcomeFromName(s.Text(15));
    r.statusCode = int(s.Int(16));
    r.statusText = s.Text(17);
    r.blocksWritten = int(s.Int(18));
    if (!s.Null(19))
        r.seconds = s.Real(19);
    r.revision = s.Int(20);
    r.usbSerial = s.Text(24);
    r.identityConflict = s.Int(25) != 0;
    return r;
}

// The file's schema version; -1 when it cannot be read.
int UserVersion(sqlite3* db)
{
    Statement s(db, "PRAGMA user_version");
    // A newly created file reports 0, which Open takes as "no migration applied yet".
    return s.Ok() && s.Step() == SQLITE_ROW ? int(s.Int(0)) : -1;
}

std::string NewerVersionText(int version)
{
    return "written by a newer version of tessaro-update (schema " + std::to_string(version) +
           ", this version knows up to " + std::to_string(kSchemaVersion) +
           "); it is left as it is. Use a newer tessaro-update, or another file.";
}

} // namespace

// These names are what the outcome column holds, and the SQL in ConfirmWritten and
// MarkInterruptedLocked spells some of them out. Renaming one means changing those statements and
// considering the rows already stored.
std::string_view OutcomeName(RecordOutcome outcome)
{
    switch (outcome) {
    case RecordOutcome::Written: return "written";
    case RecordOutcome::Current: return "current";
    case RecordOutcome::Failed: return "failed";
    case RecordOutcome::Stopped: return "stopped";
    case RecordOutcome::InUse: return "in use";
    case RecordOutcome::Interrupted: return "interrupted";
    }
    return "failed";
}

std::optional<RecordOutcome> OutcomeFromName(std::string_view name)
{
    for (RecordOutcome o : {RecordOutcome::Written, RecordOutcome::Current, RecordOutcome::Failed,
                            RecordOutcome::Stopped, RecordOutcome::InUse, RecordOutcome::Interrupted})
        if (OutcomeName(o) == name)
            return o;
    return std::nullopt;
}

#ifdef _WIN32
std::string HostName()
{
    wchar_t name[256] = {};
    DWORD size = std::size(name);
    if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size))
        return {};
    return Utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(name), size));
}

Owner ThisProcess()
{
    static std::once_flag once;
    static Owner self;
    std::call_once(once, [] {
        self.pid = long(::GetCurrentProcessId());
        self.start = StartTicks(self.pid);
    });
    return self;
}
#else
std::string HostName()
{
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0)
        return {};
    return name;
}

Owner ThisProcess()
{
    static const std::string boot = ReadFirstLine("/proc/sys/kernel/random/boot_id");
    // Read again in a forked child: the process id is its own there.
    static std::mutex mutex;
    static Owner self;
    std::lock_guard lock(mutex);
    if (self.pid != long(::getpid())) {
        self.pid = long(::getpid());
        self.start = StartTicks(self.pid);
        self.boot = boot;
    }
    return self;
}
#endif

// A process id alone is not enough, because the system reuses it. If a row holds pid 4120 with
// start 500 and pid 4120 now has start 900, the owner is gone. The boot is compared first, since
// ids and ticks begin anew after a restart and could match by chance.
bool OwnerAlive(const Owner& owner)
{
    const Owner self = ThisProcess();
    if (owner.boot != self.boot)
        return false; // from before a reboot: a power loss or a crash of the machine
    // Without the test for 0, an owner stored with an unknown start would equal the 0 that
    // StartTicks gives for a missing process, and would count as alive for good.
    return owner.start != 0 && StartTicks(owner.pid) == owner.start;
}

std::unique_ptr<HistoryStore> HistoryStore::Open(const fs::path& path, std::string& error, Use use, bool* transient)
{
    bool ignoredTransient = false;
    bool& passes = transient ? *transient : ignoredTransient;
    passes = false;
    const auto passing = [](int code) {
        switch (code & 0xff) {
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
        case SQLITE_FULL:
        case SQLITE_IOERR:
        case SQLITE_NOMEM:
        case SQLITE_PROTOCOL: return true;
        default: return false;
        }
    };
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    // Read but not write permission: read it as it is rather than not at all.
    bool readOnly = use == Use::Read && exists && !Writable(path);
    if (!exists && path.has_parent_path())
        fs::create_directories(path.parent_path(), ec);
    sqlite3* db = nullptr;
    const int flags = readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(PathText(path).c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK && use == Use::Read && exists && !readOnly) {
        sqlite3_close(db);
        db = nullptr;
        readOnly = true;
        rc = sqlite3_open_v2(PathText(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    }
    if (rc != SQLITE_OK) {
        passes = passing(db ? sqlite3_extended_errcode(db) : rc);
        error = "cannot open the history file " + PathText(path) + ": " + (db ? ErrorOf(db) : sqlite3_errstr(rc));
        sqlite3_close(db);
        return nullptr;
    }
    const int busyMs = use == Use::Shared     ? kBusyTimeoutMs
                       : use == Use::Recorder ? kRecorderBusyTimeoutMs
                                              : kReaderBusyTimeoutMs;
    sqlite3_busy_timeout(db, busyMs);
    std::unique_ptr<HistoryStore> store(new HistoryStore(db, path));
    store->readOnly_ = readOnly;
    const auto fail = [&](const std::string& why) {
        passes = passing(sqlite3_extended_errcode(db));
        error = "history file " + PathText(path) + ": " + why;
        return nullptr;
    };

    // The version first, before anything could change the file.
    int version = UserVersion(db);
    if (version < 0 && readOnly) {
        // SQLite reads a WAL file only beside its index (-shm), which a reader without
        // write permission cannot make. With no log (-wal) beside it, the file alone
        // holds every row: read it as an unchanging file.
        fs::path wal = path;
        wal += "-wal";
        if (fs::file_size(wal, ec) == 0 || ec) {
            sqlite3_close(db);
            db = nullptr;
            std::string uri = "file:";
#ifdef _WIN32
            // A URI names a Windows file as /C:/folder/file.
            const std::string absolute = "/" + PathText(fs::absolute(path, ec).generic_wstring());
#else
            const std::string absolute = fs::absolute(path, ec).string();
#endif
            for (unsigned char c : absolute) {
                static const char* const hex = "0123456789ABCDEF";
                if (c == '%' || c == '?' || c == '#' || c < 0x20) {
                    uri += '%';
                    uri += hex[c >> 4];
                    uri += hex[c & 15];
                } else {
                    uri += char(c);
                }
            }
            uri += "?immutable=1";
            rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX,
                                 nullptr);
            store->db_ = db;
            if (rc != SQLITE_OK)
                return fail(db ? ErrorOf(db) : sqlite3_errstr(rc));
            version = UserVersion(db);
        }
    }
    if (version < 0)
        return fail(ErrorOf(db));
    if (version > kSchemaVersion) {
        error = "history file " + PathText(path) + ": " + NewerVersionText(version);
        return nullptr;
    }
    store->schema_ = version;
    if (readOnly)
        return store;

    // Turning WAL on needs the file to itself for a moment; others starting at the
    // same time may hold it. A reader reads the file in whatever mode it is.
    const int attempts = use == Use::Shared ? 500 : use == Use::Recorder ? 4 : 0;
    for (int attempt = 0;; ++attempt) {
        Statement s(db, "PRAGMA journal_mode=WAL");
        const int step = s.Ok() ? s.Step() : SQLITE_ERROR;
        if (step == SQLITE_ROW)
            break;
        if (use == Use::Read)
            return store;
        if ((sqlite3_errcode(db) != SQLITE_BUSY && sqlite3_errcode(db) != SQLITE_LOCKED) || attempt >= attempts)
            return fail(ErrorOf(db));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string why;
    // Durable at each commit in WAL mode would cost a sync per change; NORMAL keeps the
    // file consistent after a power loss and loses at most the last commits before it.
    if (!store->Exec("PRAGMA synchronous=NORMAL", why))
        return fail(why);
    // A log left large by a long push is cut back once it has been copied into the file.
    if (!store->Exec("PRAGMA journal_size_limit=1048576", why))
        return fail(why);
    if (use == Use::Recorder) {
        // The last connection's close would copy the log into the file and sync both:
        // milliseconds at the end of every run, which the operator waits for. A
        // recorder leaves the log as it is; its owner copies what earlier runs left
        // (CopyLog) at a time nobody waits for it.
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    }

    if (version < kSchemaVersion) {
        // A reader that cannot bring the file forward now (another holds its lock)
        // reads it as it is.
        const auto cannot = [&](const std::string& cause) {
            std::string ignored;
            store->Exec("ROLLBACK", ignored);
            if (use == Use::Read && version >= 0 && version <= kSchemaVersion) {
                store->schema_ = UserVersion(db);
                return std::move(store);
            }
            passes = version <= kSchemaVersion && passing(sqlite3_extended_errcode(db));
            error = "history file " + PathText(path) + ": " + cause;
            return std::unique_ptr<HistoryStore>();
        };
        if (!store->Exec("BEGIN IMMEDIATE", why))
            return cannot(why);
        // Another process may have migrated meanwhile.
        version = UserVersion(db);
        if (version < 0 || version > kSchemaVersion)
            return cannot(version < 0 ? ErrorOf(db) : NewerVersionText(version));
        for (; version < kSchemaVersion; ++version)
            if (!store->Exec(kMigrations[version], why))
                return cannot(why);
        const std::string set = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
        if (!store->Exec(set.c_str(), why) || !store->Exec("COMMIT", why))
            return cannot(why);
        store->schema_ = kSchemaVersion;
    }
    return store;
}

HistoryStore::~HistoryStore()
{
    for (sqlite3_stmt* s : prepared_)
        sqlite3_finalize(s);
    sqlite3_close(db_);
}

void HistoryStore::CopyLog()
{
    std::lock_guard lock(mutex_);
    // Passive: a reader or writer of another process is not waited for; what it
    // holds is copied by a later run.
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
}

bool HistoryStore::Failed(std::string& error)
{
    error = ErrorOf(db_);
    transient_ = IsTransient(sqlite3_extended_errcode(db_));
    return false;
}

bool HistoryStore::Exec(const char* sql, std::string& error)
{
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    error = message ? message : ErrorOf(db_);
    transient_ = IsTransient(sqlite3_extended_errcode(db_));
    sqlite3_free(message);
    return false;
}

sqlite3_stmt* HistoryStore::Prepared(int which, const char* sql, std::string& error)
{
    if (!prepared_[which] && sqlite3_prepare_v2(db_, sql, -1, &prepared_[which], nullptr) != SQLITE_OK) {
        Failed(error);
        sqlite3_finalize(prepared_[which]);
        prepared_[which] = nullptr;
    }
    return prepared_[which];
}

bool HistoryStore::Begin(std::string& error)
{
    mutex_.lock(); // held until Commit or Rollback: the transaction is the connection's
    if (Exec("BEGIN IMMEDIATE", error))
        return true;
    mutex_.unlock();
    return false;
}

bool HistoryStore::Commit(std::string& error)
{
    const bool ok = Exec("COMMIT", error);
    if (!ok) {
        std::string ignored;
        Exec("ROLLBACK", ignored);
    }
    mutex_.unlock();
    return ok;
}

void HistoryStore::Rollback()
{
    std::string ignored;
    Exec("ROLLBACK", ignored);
    mutex_.unlock();
}

namespace {
enum KeptStatement { kInsert, kClose, kConfirm, kConflict };

// Runs an UPDATE that must change exactly one row: false with `fail()`'s account
// when it did not run, or with `noRow` when it ran but matched none.
template <class Fail>
bool UpdateOneRow(Statement& s, sqlite3* db, const std::string& noRow, std::string& error, Fail fail)
{
    if (s.Step() != SQLITE_DONE)
        return fail();
    if (sqlite3_changes(db) != 1) {
        error = noRow;
        return false;
    }
    return true;
}
} // namespace

bool HistoryStore::Insert(const Record& r, std::string& error, const Owner* owner)
{
    std::lock_guard lock(mutex_);
    transient_ = false;
    Statement s(Prepared(
        kInsert,
        "INSERT INTO records (id, started_ms, host, user_name, tool_version, image_version, cpu_id, serial,"
        " port, boot_version, generation, bios_before, bios_after, forced, status_code, status_text,"
        " blocks_written, owner_pid, owner_start, owner_boot, revision, usb_serial)"
        " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, '', ?13, -1, '', 0, ?14, ?15, ?16, 1, ?17)",
        error));
    if (!s.Ok())
        return false;
    const Owner self = owner ? *owner : ThisProcess();
    s.Bind(1, r.id);
    s.Bind(2, r.startedMs);
    s.Bind(3, r.host);
    s.Bind(4, r.user);
    s.Bind(5, r.toolVersion);
    s.Bind(6, r.imageVersion);
    s.Bind(7, r.cpuId);
    s.Bind(8, r.serial);
    s.Bind(9, r.port);
    s.Bind(10, r.bootVersion);
    s.Bind(11, std::int64_t(r.generation));
    s.Bind(12, r.biosBefore);
    s.Bind(13, std::int64_t(r.forced));
    s.Bind(14, std::int64_t(self.pid));
    s.Bind(15, self.start);
    s.Bind(16, self.boot);
    s.Bind(17, r.usbSerial);
    if (s.Step() != SQLITE_DONE)
        return Failed(error);
    return true;
}

bool HistoryStore::Close(const std::string& id, std::int64_t endedMs, double seconds, const RecordEnd& end,
                         std::string& error)
{
    std::lock_guard lock(mutex_);
    transient_ = false;
    Statement s(Prepared(kClose,
                         "UPDATE records SET ended_ms = ?2, seconds = ?3, outcome = ?4, status_code = ?5,"
                         " status_text = ?6, blocks_written = ?7, bios_after = ?8,"
                         " port = CASE WHEN ?9 = '' THEN port ELSE ?9 END, revision = revision + 1 WHERE id = ?1",
                         error));
    if (!s.Ok())
        return false;
    s.Bind(1, id);
    s.Bind(2, endedMs);
    s.Bind(3, seconds);
    s.Bind(4, std::string(OutcomeName(end.outcome)));
    s.Bind(5, std::int64_t(end.statusCode));
    s.Bind(6, end.statusText);
    s.Bind(7, std::int64_t(end.blocksWritten));
    s.Bind(8, end.biosAfter);
    s.Bind(9, end.port);
    return UpdateOneRow(s, db_, "record " + id + " is not in the history file", error, [&] { return Failed(error); });
}

bool HistoryStore::Returned(const std::string& id, const RecordEnd& end, std::string& error)
{
    std::lock_guard lock(mutex_);
    transient_ = false;
    // The error of the identification that found the unit gone gives way to what
    // the unit told once back.
    Statement s(Prepared(kConfirm,
                         "UPDATE records SET outcome = ?2, status_code = ?3, status_text = ?4, bios_after = ?5,"
                         " revision = revision + 1 WHERE id = ?1 AND outcome = 'failed'",
                         error));
    if (!s.Ok())
        return false;
    s.Bind(1, id);
    s.Bind(2, std::string(OutcomeName(end.outcome)));
    s.Bind(3, std::int64_t(end.statusCode));
    s.Bind(4, end.statusText);
    s.Bind(5, end.biosAfter);
    return UpdateOneRow(s, db_, "record " + id + " is not a failed write in the history file", error,
                        [&] { return Failed(error); });
}

bool HistoryStore::MarkIdentityConflict(const std::string& id, std::string& error)
{
    std::lock_guard lock(mutex_);
    transient_ = false;
    Statement s(Prepared(kConflict,
                         "UPDATE records SET identity_conflict = 1, revision = revision + 1"
                         " WHERE id = ?1",
                         error));
    if (!s.Ok())
        return false;
    s.Bind(1, id);
    return UpdateOneRow(s, db_, "record " + id + " is not in the history file", error, [&] { return Failed(error); });
}

bool HistoryStore::Gone(const std::string& host, const Owner& owner, std::int64_t startedMs) const
{
    if (host != HostName()) {
        // Its owner cannot be checked from here: only its age tells.
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        return now - startedMs > staleAfterMs_;
    }
    return !OwnerAlive(owner);
}

int HistoryStore::MarkInterrupted(std::string& error)
{
    std::lock_guard lock(mutex_);
    // The work sits in a separate method because Query and Pending need it while they already hold
    // the mutex.
    return MarkInterruptedLocked(error);
}

int HistoryStore::MarkInterruptedLocked(std::string& error)
{
    transient_ = false;
    if (readOnly_) {
        error = "the history file may not be written";
        transient_ = true;
        return -1;
    }
    std::vector<std::string> gone;
    {
        Statement s(db_, "SELECT id, host, owner_pid, owner_start, owner_boot, started_ms FROM records"
                         " WHERE outcome IS NULL");
        if (!s.Ok())
            return Failed(error), -1;
        // Many open rows usually share a few owners: each is looked up once.
        std::map<std::tuple<std::string, long, std::int64_t, std::string>, bool> alive;
        const std::string here = HostName();
        int rc;
        while ((rc = s.Step()) == SQLITE_ROW) {
            Owner owner;
            const std::string host = s.Text(1);
            owner.pid = long(s.Int(2));
            owner.start = s.Int(3);
            owner.boot = s.Text(4);
            if (host != here) {
                if (Gone(host, owner, s.Int(5)))
                    gone.push_back(s.Text(0));
                continue;
            }
            const auto key = std::make_tuple(host, owner.pid, owner.start, owner.boot);
            auto it = alive.find(key);
            if (it == alive.end())
                it = alive.emplace(key, OwnerAlive(owner)).first;
            if (!it->second)
                gone.push_back(s.Text(0));
        }
        // A read cut short (busy past its timeout, a damaged file) must not pass for "none open".
        if (rc != SQLITE_DONE)
            return Failed(error), -1;
    }
    if (gone.empty())
        return 0;
    if (!Exec("BEGIN IMMEDIATE", error))
        return -1;
    int marked = 0;
    Statement s(db_, "UPDATE records SET outcome = 'interrupted', revision = revision + 1"
                     " WHERE id = ?1 AND outcome IS NULL");
    for (const std::string& id : gone) {
        // Only while still open: its owner cannot close it any more, but another
        // reader may have marked it meanwhile.
        sqlite3_reset(s.get());
        s.Bind(1, id);
        if (s.Step() != SQLITE_DONE) {
            Failed(error);
            std::string ignored;
            Exec("ROLLBACK", ignored);
            return -1;
        }
        marked += sqlite3_changes(db_);
    }
    if (!Exec("COMMIT", error)) {
        std::string ignored;
        Exec("ROLLBACK", ignored);
        return -1;
    }
    return marked;
}

bool HistoryStore::Each(const Filter& f, const std::function<bool(const Record&)>& row, std::string& error)
{
    std::lock_guard lock(mutex_);
    if (schema_ == 0)
        return true; // an empty file: nothing kept yet
    // Marking is for the outbox; the rows are shown right without it.
    std::string ignored;
    MarkInterruptedLocked(ignored);

    std::string sql = "SELECT " + Columns(schema_) + " FROM records WHERE 1";
    if (f.serial)
        sql += schema_ >= 2 ? " AND (serial = ?1 OR usb_serial = ?1)" : " AND serial = ?1";
    if (f.cpuId)
        sql += " AND cpu_id = ?2";
    if (f.port)
        sql += " AND port = ?3";
    if (f.sinceMs)
        sql += " AND started_ms >= ?4";
    if (f.outcome)
        sql += " AND (outcome = ?5 OR outcome IS NULL)"; // an open row may be shown as interrupted
    sql += " ORDER BY started_ms DESC, rowid DESC";      // rows of one millisecond: the later open first
    Statement s(db_, sql.c_str());
    if (!s.Ok())
        return Failed(error);
    if (f.serial)
        s.Bind(1, *f.serial);
    if (f.cpuId)
        s.Bind(2, *f.cpuId);
    if (f.port)
        s.Bind(3, *f.port);
    if (f.sinceMs)
        s.Bind(4, *f.sinceMs);
    if (f.outcome)
        s.Bind(5, std::string(OutcomeName(*f.outcome)));
    int handed = 0;
    int rc = SQLITE_DONE;
    while ((!f.limit || handed < *f.limit) && (rc = s.Step()) == SQLITE_ROW) {
        Record r = RowOf(s);
        if (!r.outcome && Gone(r.host, OwnerOf(s), r.startedMs))
            r.outcome = RecordOutcome::Interrupted;
        if (f.outcome && r.outcome != f.outcome)
            continue;
        ++handed;
        if (!row(r))
            return true;
    }
    if (f.limit && handed >= *f.limit)
        return true;
    if (rc != SQLITE_DONE)
        return Failed(error);
    return true;
}

std::optional<std::vector<Record>> HistoryStore::Query(const Filter& filter, std::string& error)
{
    std::vector<Record> rows;
    if (!Each(
            filter,
            [&](const Record& r) {
                rows.push_back(r);
                return true;
            },
            error))
        return std::nullopt;
    return rows;
}

std::optional<std::vector<Record>> HistoryStore::Pending(int limit, std::string& error)
{
    std::lock_guard lock(mutex_);
    if (!PrepareOutboxLocked(error))
        return std::nullopt;
    // Marking first sends gone owners' rows as interrupted; a file held by another
    // writer just sends them as they are, and marks them on a later round.
    std::string ignored;
    MarkInterruptedLocked(ignored);
    Statement s(db_, ("SELECT " + Columns(schema_) +
                      " FROM records WHERE sent_revision < revision AND refused_revision < revision"
                      " ORDER BY started_ms LIMIT ?1")
                         .c_str());
    if (!s.Ok()) {
        Failed(error);
        return std::nullopt;
    }
    s.Bind(1, std::int64_t(limit));
    std::vector<Record> rows;
    int rc;
    while ((rc = s.Step()) == SQLITE_ROW)
        rows.push_back(RowOf(s));
    if (rc != SQLITE_DONE) {
        Failed(error);
        return std::nullopt;
    }
    return rows;
}

std::int64_t HistoryStore::PendingCount(std::string& error)
{
    std::lock_guard lock(mutex_);
    if (!PrepareOutboxLocked(error))
        return -1;
    Statement s(db_, "SELECT count(*) FROM records WHERE sent_revision < revision AND refused_revision < revision");
    if (!s.Ok() || s.Step() != SQLITE_ROW) {
        Failed(error);
        return -1;
    }
    return s.Int(0);
}

bool HistoryStore::MarkSent(const std::vector<std::pair<std::string, std::int64_t>>& sent, std::string& error)
{
    std::lock_guard lock(mutex_);
    if (!Exec("BEGIN IMMEDIATE", error))
        return false;
    Statement s(db_, "UPDATE records SET sent_revision = max(sent_revision, ?2) WHERE id = ?1");
    for (const auto& [id, revision] : sent) {
        sqlite3_reset(s.get());
        s.Bind(1, id);
        s.Bind(2, revision);
        if (s.Step() != SQLITE_DONE) {
            Failed(error);
            std::string ignored;
            Exec("ROLLBACK", ignored);
            return false;
        }
    }
    return Exec("COMMIT", error);
}

} // namespace tessaro::records
