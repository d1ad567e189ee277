// A history file that cannot take a change when it is made - a full disk, a lock
// held by another program - loses no outcome and holds no unit; a file that may
// only be read is read; open rows that nobody can close any more show so.
#include "records/history_store.h"
#include "records/kept_changes.h"
#include "records/store_recorder.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessaro::records {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::vector<Record> Rows(const fs::path& file)
{
    std::string error;
    auto store = HistoryStore::Open(file, error, HistoryStore::Use::Read);
    EXPECT_TRUE(store) << error;
    auto rows = store ? store->Query({}, error) : std::nullopt;
    EXPECT_TRUE(rows) << error;
    return rows.value_or(std::vector<Record>{});
}

// The recorder writes on a thread of its own: waits until `done` holds of the rows.
template <class Done>
bool Eventually(const fs::path& file, Done done)
{
    for (const auto until = Clock::now() + std::chrono::seconds(5); Clock::now() < until;) {
        if (done(Rows(file)))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool OneWritten(const std::vector<Record>& rows)
{
    return rows.size() == 1 && rows[0].outcome == RecordOutcome::Written && rows[0].endedMs;
}

struct Recording {
    std::vector<std::string> warnings;
    std::mutex mutex;
    RecorderSetup Setup(const fs::path& file, bool required = false)
    {
        RecorderSetup setup;
        setup.file = file;
        setup.required = required;
        setup.warn = [this](const std::string& w) {
            std::lock_guard lock(mutex);
            warnings.push_back(w);
        };
        return setup;
    }
    bool Warned(const std::string& part)
    {
        std::lock_guard lock(mutex);
        for (const auto& w : warnings)
            if (w.find(part) != std::string::npos)
                return true;
        return false;
    }
};

RecordEnd Written()
{
    RecordEnd end;
    end.outcome = RecordOutcome::Written;
    end.blocksWritten = 39;
    end.biosAfter = "v1.3";
    return end;
}

// A small file system of the test's own that fills up on demand.
struct FullDisk : ::testing::Test {
    QTemporaryDir dir, runtime;
    fs::path mount = fs::path(dir.path().toStdString()) / "disk";
    fs::path file = mount / "history.sqlite";
    fs::path filler = mount / "filler";
    bool mounted = false;
    std::string oldRuntime;

    void SetUp() override
    {
        fs::create_directories(mount);
        if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=512k") != 0)
            GTEST_SKIP() << "a tmpfs cannot be mounted here (" << std::strerror(errno) << "); needs root";
        mounted = true;
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        oldRuntime = old ? old : "";
        ::setenv("XDG_RUNTIME_DIR", runtime.path().toUtf8().constData(), 1);
    }
    void TearDown() override
    {
        if (!mounted)
            return;
        ::umount2(mount.c_str(), MNT_DETACH);
        if (oldRuntime.empty())
            ::unsetenv("XDG_RUNTIME_DIR");
        else
            ::setenv("XDG_RUNTIME_DIR", oldRuntime.c_str(), 1);
    }
    void Fill()
    {
        std::ofstream out(filler, std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), std::streamsize(block.size())) && out.flush()) {
        }
    }
    void Free() { fs::remove(filler); }
};

TEST_F(FullDisk, AnEndWrittenOnAFullDiskIsWrittenOnceThereIsRoomLaterInTheRun)
{
    Recording seen;
    StoreRecorder recorder(seen.Setup(file));
    std::string error;
    const std::string id = recorder.Open({}, error);
    ASSERT_FALSE(id.empty()) << error;
    ASSERT_TRUE(Eventually(file, [](const auto& rows) { return rows.size() == 1; }));
    Fill();
    recorder.Close(id, Written()); // the unit is written; its record's end cannot be, yet
    EXPECT_TRUE(seen.Warned("kept and written as soon as it can"));
    EXPECT_FALSE(Rows(file)[0].outcome);
    Free();
    EXPECT_TRUE(Eventually(file, OneWritten)) << "the end waits in memory and goes in once there is room";
}

TEST_F(FullDisk, AnEndStillUnwrittenAtExitIsKeptElsewhereAndWrittenAtTheNextStart)
{
    Recording seen;
    std::string id;
    {
        std::optional<StoreRecorder> recorder(std::in_place, seen.Setup(file));
        std::string error;
        id = recorder->Open({}, error);
        ASSERT_FALSE(id.empty()) << error;
        ASSERT_TRUE(Eventually(file, [](const auto& rows) { return rows.size() == 1; }));
        Fill();
        recorder->Close(id, Written());
        const auto start = Clock::now();
        // The end of the process: bounded, and the end goes to the runtime folder
        // since the history file's own disk takes nothing.
        recorder.reset();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    }
    EXPECT_TRUE(seen.Warned(runtime.path().toStdString())) << "kept in the runtime folder";
    Free();
    {
        StoreRecorder next(seen.Setup(file)); // any later start writes what was kept
    }
    const auto rows = Rows(file);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, id);
    EXPECT_EQ(rows[0].outcome, RecordOutcome::Written) << "a written unit never stays interrupted";
    EXPECT_EQ(rows[0].blocksWritten, 39);
    EXPECT_TRUE(fs::is_empty(runtime.path().toStdString() + "/tessaro-update")) << "nothing kept twice";
}

// Another program holds the history file's write lock for as long as it likes.
struct LockedFile : ::testing::Test {
    QTemporaryDir dir;
    fs::path file = fs::path(dir.path().toStdString()) / "history.sqlite";
    sqlite3* holder = nullptr;

    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(HistoryStore::Open(file, error)) << error;
        // A row of a process that is gone, from before the lock.
        const pid_t pid = ::fork();
        if (pid == 0) {
            auto store = HistoryStore::Open(file, error);
            Record r;
            r.id = "gone";
            r.startedMs = 1000;
            r.host = HostName();
            ::_exit(store && store->Insert(r, error) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_EQ(sqlite3_open(file.c_str(), &holder), SQLITE_OK);
    }
    void Lock() { ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK); }
    void Unlock() { sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr); }
    void TearDown() override { sqlite3_close(holder); }
};

TEST_F(LockedFile, NoUnitWaitsForTheLockAndItsRecordGoesInOnceFree)
{
    Recording seen;
    Lock();
    StoreRecorder recorder(seen.Setup(file));
    const auto start = Clock::now();
    std::string error;
    const std::string id = recorder.Open({}, error);
    ASSERT_FALSE(id.empty()) << error;
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << "the open of a record waits for no lock";
    recorder.Close(id, Written());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));

    // `history` reads meanwhile, and shows the gone process's row as it is.
    {
        const auto readStart = Clock::now();
        const auto rows = Rows(file);
        EXPECT_LT(Clock::now() - readStart, std::chrono::seconds(1));
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].outcome, RecordOutcome::Interrupted) << "shown so though it could not be marked";
    }
    Unlock();
    EXPECT_TRUE(Eventually(file, [&](const auto& rows) {
        return rows.size() == 2 && rows[0].id == id && rows[0].outcome == RecordOutcome::Written;
    }));
}

TEST_F(LockedFile, HeldPastTheEndOfTheProcessTheRecordIsKeptBesideAndWrittenAtTheNextStart)
{
    Recording seen;
    Lock();
    std::string id;
    {
        StoreRecorder recorder(seen.Setup(file));
        std::string error;
        id = recorder.Open({}, error);
        recorder.Close(id, Written());
    }
    EXPECT_TRUE(seen.Warned(file.string() + ".kept"));
    Unlock();
    {
        std::string error;
        auto store = HistoryStore::Open(file, error);
        ASSERT_TRUE(store) << error;
        EXPECT_EQ(WriteKept(*store, error), 2) << error; // its insert and its end
        EXPECT_EQ(WriteKept(*store, error), 0) << "written once";
    }
    const auto rows = Rows(file);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, id);
    EXPECT_EQ(rows[0].outcome, RecordOutcome::Written);
}

TEST_F(LockedFile, ARequiredRecordRefusesTheWriteWithinABound)
{
    Recording seen;
    Lock();
    std::optional<StoreRecorder> recorder(std::in_place, seen.Setup(file, true));
    const auto start = Clock::now();
    std::string error;
    EXPECT_TRUE(recorder->Open({}, error).empty()) << "no write without its record";
    EXPECT_FALSE(error.empty());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    Unlock();
    recorder.reset();
    EXPECT_EQ(Rows(file).size(), 1u) << "nor a row for the refused write, now or later";
}

TEST(ReadOnlyHistory, AFileTheUserMayReadButNotWriteIsRead)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a file that another user may only read";
    // Written by a push (its close copies the log into the file) and by a recorder
    // (which leaves its log beside the file at the end).
    for (const auto use : {HistoryStore::Use::Shared, HistoryStore::Use::Recorder}) {
        SCOPED_TRACE(use == HistoryStore::Use::Shared ? "shared" : "recorder");
        QTemporaryDir dir;
        const fs::path file = fs::path(dir.path().toStdString()) / "history.sqlite";
        for (const char* id : {"first", "kept"}) { // the second run's row only in the log
            std::string error;
            auto store = HistoryStore::Open(file, error, use);
            ASSERT_TRUE(store) << error;
            Record r;
            r.id = id;
            r.startedMs = 1000;
            r.host = "another-bench";
            r.serial = "RO-1";
            ASSERT_TRUE(store->Insert(r, error)) << error;
        }
        ::chmod(dir.path().toUtf8().constData(), 0755);
        ::chmod(file.c_str(), 0644);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(3);
            std::string error;
            auto store = HistoryStore::Open(file, error, HistoryStore::Use::Read);
            if (!store || !store->ReadOnly()) {
                std::fprintf(stderr, "%s\n", error.c_str());
                ::_exit(4);
            }
            auto rows = store->Query({}, error);
            if (!rows)
                std::fprintf(stderr, "%s\n", error.c_str());
            ::_exit(rows && rows->size() == 2 && (*rows)[0].serial == "RO-1" &&
                            (*rows)[0].outcome == RecordOutcome::Interrupted
                        ? 0
                        : 5);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no user to become; 4: not opened read-only; 5: rows not read";
    }
}

TEST(HistoryLog, ManyRunsLeaveEveryRowReadableAndTheLogSmall)
{
    // Each run of the program leaves its last changes in the log beside the file;
    // the next run's start copies them into the file, so the log does not grow.
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / "history.sqlite";
    fs::path log = file;
    log += "-wal";
    constexpr int kRuns = 40;
    // One run's changes take about a dozen pages of the log; forty runs' would be
    // hundreds.
    constexpr std::uintmax_t kBound = 25 * (4096 + 24);
    for (int run = 0; run < kRuns; ++run) {
        Recording seen;
        {
            StoreRecorder recorder(seen.Setup(file));
            std::string error;
            const std::string id = recorder.Open({}, error);
            ASSERT_FALSE(id.empty()) << error;
            recorder.Close(id, Written());
        }
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(log, ec);
        ASSERT_LT(ec ? 0 : size, kBound) << "after run " << run + 1;
    }
    const auto rows = Rows(file);
    ASSERT_EQ(rows.size(), std::size_t(kRuns));
    for (const Record& r : rows)
        EXPECT_EQ(r.outcome, RecordOutcome::Written) << r.id;
}

TEST(StaleRows, AnotherHostsOpenRowIsInterruptedOnceOlderThanTheSetting)
{
    QTemporaryDir dir;
    const fs::path file = fs::path(dir.path().toStdString()) / "history.sqlite";
    std::string error;
    auto store = HistoryStore::Open(file, error);
    ASSERT_TRUE(store) << error;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const struct {
        const char* id;
        std::int64_t ageMs;
        std::int64_t staleAfterMs;
        bool interrupted;
    } cases[] = {
        {"two-hours", 2 * 3600 * 1000, kDefaultStaleAfterMs, true},
        {"ten-minutes", 10 * 60 * 1000, kDefaultStaleAfterMs, false},
        {"ten-minutes-short-setting", 10 * 60 * 1000, 5 * 60 * 1000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        Record r;
        r.id = c.id;
        r.startedMs = now - c.ageMs;
        r.host = "another-bench";
        ASSERT_TRUE(store->Insert(r, error)) << error;
        store->SetStaleAfter(c.staleAfterMs);
        Filter f;
        f.limit = 1; // the newest: the one just added
        auto rows = store->Query(f, error);
        ASSERT_TRUE(rows && rows->size() == 1) << error;
        EXPECT_EQ((*rows)[0].id, c.id);
        EXPECT_EQ((*rows)[0].outcome == RecordOutcome::Interrupted, c.interrupted);
    }
    // Marked in the file, so that the server hears of it too: the two-hour row, and
    // both ten-minute rows once the setting is five minutes.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM records WHERE outcome = 'interrupted' AND revision = 2", -1, &s,
                       nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(s, 0), 3);
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST(KeptChanges, EveryKindComesBackExactlyAndBrokenLinesAreRefused)
{
    Change insert;
    insert.record.id = "id-1";
    insert.record.startedMs = 1765886400123;
    insert.record.serial = "SN\t%41\r\n\x01\xff";
    insert.record.usbSerial = "Ünïcødé-日本";
    insert.record.generation = -1;
    insert.record.forced = true;
    insert.owner = {1234, 98765, "boot-id"};
    Change close;
    close.kind = Change::Kind::Close;
    close.record.id = "id-1";
    close.endedMs = 1765886403123;
    close.seconds = 3.0000001;
    close.end = Written();
    close.end.statusText = "Error writing Flash\r\n0x80C3";
    close.end.port = "1-2.3";
    Change confirm;
    confirm.kind = Change::Kind::Confirm;
    confirm.record.id = "id-1";
    confirm.end.outcome = RecordOutcome::Failed;
    confirm.end.statusText = "Bios write not taken\r\nThe device reports Bios v1.2 after 39 blocks were written";
    confirm.end.biosAfter = "v1.2";
    Change conflict;
    conflict.kind = Change::Kind::Conflict;
    conflict.record.id = "id-1";
    for (const Change& c : {insert, close, confirm, conflict}) {
        const std::string line = ToLine(c);
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        const auto back = FromLine(line);
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(ToLine(*back), line);
    }
    const auto back = FromLine(ToLine(insert));
    EXPECT_EQ(back->record.serial, insert.record.serial);
    EXPECT_EQ(back->record.usbSerial, insert.record.usbSerial);
    EXPECT_EQ(back->owner.start, 98765);
    EXPECT_EQ(FromLine(ToLine(close))->seconds, close.seconds);
    EXPECT_EQ(FromLine(ToLine(confirm))->end.statusText, confirm.end.statusText);
    // A confirmation kept by an earlier version, which kept only confirmed writes.
    const auto old = FromLine("confirm\tid-1\tv1.3");
    ASSERT_TRUE(old);
    EXPECT_EQ(old->end.outcome, RecordOutcome::Written);
    EXPECT_EQ(old->end.biosAfter, "v1.3");

    for (const std::string broken :
         {"", "insert", "close\tid-1\tsoon\t1\twritten\t-1\t\t0\t\t", "close\tid-1\t1\t1\tgreat\t-1\t\t0\t\t",
          "confirm\t\tv1.3", "confirm\tid%4\tv1", "confirm\tid-1\tstopped\t-1\t\tv1.3",
          "confirm\tid-1\tfailed\tx\t\tv1.3", "erase\tid-1", "conflict", "conflict\t", "conflict\tid-1\tyes"})
        EXPECT_FALSE(FromLine(broken)) << broken;
}

} // namespace
} // namespace tessaro::records
