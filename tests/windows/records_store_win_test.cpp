// The history file on Windows through the records library: a path in any script,
// open rows of processes that are gone, and changes kept for the next start.
#include "records/history_store.h"
#include "records/kept_changes.h"
#include "records/record_id.h"
#include "records/store_recorder.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

namespace tessaro::records {
namespace {

namespace fs = std::filesystem;

// The path's UTF-8 bytes as a plain string, for sqlite3_open, which takes UTF-8, and for finding a
// path in messages. path::string() would go through the code page on Windows and could lose
// characters. Copying by iterators works whether u8string yields char or char8_t.
std::string Utf8(const fs::path& path)
{
    const auto u8 = path.u8string();
    return {u8.begin(), u8.end()};
}

// A folder per process, with a space and characters outside ASCII in its path. Only dir is made
// here, not the parent of file: a test that opens the store straight away also relies on Open to
// create that folder.
struct HistoryWin : testing::Test {
    void SetUp() override
    {
        dir = fs::temp_directory_path() / (L"tessaro records \u00fc\u65e5 " + std::to_wstring(::GetCurrentProcessId()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = dir / L"Gr\u00fc\u00dfe" / L"history.sqlite";
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Each call takes a new id, so two rows in one test stay distinct. The row has no outcome yet,
    // which is what makes it open.
    static Record Row()
    {
        Record r;
        r.id = NewRecordId().value_or("");
        r.startedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        r.host = HostName();
        r.user = UserName();
        r.serial = "TS-0001";
        return r;
    }
    // Opens the file anew on each call, so the rows come from the disk and not from a writer's
    // memory. A failure is reported here and gives an empty list; callers that index into the rows
    // check the size first.
    std::vector<Record> Rows()
    {
        std::string error;
        const auto store = HistoryStore::Open(file, error, HistoryStore::Use::Read);
        EXPECT_TRUE(store) << error;
        const auto rows = store ? store->Query({}, error) : std::nullopt;
        EXPECT_TRUE(rows) << error;
        return rows.value_or(std::vector<Record>{});
    }

    fs::path dir, file;
};

TEST_F(HistoryWin, AFileOnAPathInAnyScriptKeepsItsRows)
{
    EXPECT_FALSE(HostName().empty());
    EXPECT_FALSE(UserName().empty());
    std::string error;
    Record r = Row();
    {
        // The store lives only in this block: its file is closed before the test looks for it and
        // reads it back.
        const auto store = HistoryStore::Open(file, error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->Insert(r, error)) << error;
        RecordEnd end;
        end.outcome = RecordOutcome::Written;
        ASSERT_TRUE(store->Close(r.id, r.startedMs + 5, 0.005, end, error)) << error;
    }
    ASSERT_TRUE(fs::exists(file)) << "the file is where its path says, every character kept";
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, r.id);
    EXPECT_EQ(rows[0].host, HostName());
    EXPECT_EQ(rows[0].outcome, RecordOutcome::Written);

    // A folder in the file's place: refused, with the path as it is.
    const fs::path taken = dir / L"\u00e9t\u00e9";
    fs::create_directories(taken);
    EXPECT_EQ(HistoryStore::Open(taken, error), nullptr);
    EXPECT_NE(error.find(Utf8(taken)), std::string::npos) << error;
}

// A child process, held suspended until Release: its owner of open rows while it runs.
struct Child {
    Child()
    {
        wchar_t self[MAX_PATH] = {};
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        // Quoted because the path may hold spaces. The filter excludes every test, so the child
        // ends by itself once resumed. The string is a local buffer because CreateProcessW may
        // write into its command line.
        std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=-*";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        // Suspended, the process exists but runs nothing, so it can't end before the test has
        // looked at its rows.
        started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                                   &si, &pi);
        FILETIME created{}, exited{}, kernel{}, user{};
        ::GetProcessTimes(pi.hProcess, &created, &exited, &kernel, &user);
        owner.pid = long(pi.dwProcessId);
        // The creation time as one 64-bit number: high part 2 and low part 5 give 2 * 4294967296 +
        // 5 = 8589934597. Widening before the shift keeps the high bits.
        owner.start = (std::int64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
        // Parent and child run under the same system start, so this process's value holds for
        // both.
        owner.boot = ThisProcess().boot;
    }
    // Lets it run to its end; its handle stays open, so its id is not handed on.
    void Release()
    {
        ::ResumeThread(pi.hThread);
        ::WaitForSingleObject(pi.hProcess, 20000);
    }
    ~Child()
    {
        ::CloseHandle(pi.hThread);
        ::CloseHandle(pi.hProcess);
    }
    bool started = false;
    PROCESS_INFORMATION pi{};
    Owner owner;
};

TEST_F(HistoryWin, OpenRowsOfProcessesThatAreGoneReadAsInterrupted)
{
    const Owner self = ThisProcess();
    EXPECT_EQ(self.pid, long(::GetCurrentProcessId()));
    EXPECT_NE(self.start, 0);
    EXPECT_TRUE(OwnerAlive(self));
    // Process ids are reused, so the id alone doesn't name an owner: with the same id and a start
    // one tick off it must count as gone.
    Owner earlier = self;
    --earlier.start; // this process id, held by a process before this one
    EXPECT_FALSE(OwnerAlive(earlier));

    Child child;
    ASSERT_TRUE(child.started);
    EXPECT_TRUE(OwnerAlive(child.owner));
    const Record mine = Row(), childs = Row();
    std::string error;
    {
        const auto store = HistoryStore::Open(file, error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->Insert(mine, error)) << error;
        // The explicit owner ties this row to the child; the row above, given none, belongs to
        // this process.
        ASSERT_TRUE(store->Insert(childs, error, &child.owner)) << error;
    }
    for (const Record& r : Rows())
        EXPECT_FALSE(r.outcome) << "both owners run: both rows stay open";
    child.Release();
    EXPECT_FALSE(OwnerAlive(child.owner));
    // Nobody closed the child's row in between. It reads as interrupted only because its owner has
    // ended, while this process's row stays open.
    for (const Record& r : Rows()) {
        if (r.id == mine.id)
            EXPECT_FALSE(r.outcome);
        else
            EXPECT_EQ(r.outcome, RecordOutcome::Interrupted);
    }
}

// Beside the history file, or in the user's temporary folder when that cannot be
// written (here a folder stands in its place).
TEST_F(HistoryWin, KeptChangesAreWrittenAtTheNextStart)
{
    // Each pass has its own folder and so a fresh history file; the one row expected below is that
    // pass's own.
    for (const bool besideBlocked : {false, true}) {
        SCOPED_TRACE(besideBlocked ? "kept in the temporary folder" : "kept beside");
        file = dir / (besideBlocked ? L"\u00e9 blocked" : L"\u00e9 beside") / L"history.sqlite";
        fs::create_directories(file.parent_path());
        // KeptFiles lists the places in the order they are tried. A folder at the first one can't
        // be written as a file, so Keep has to move on to the second.
        if (besideBlocked)
            fs::create_directories(KeptFiles(file).front());
        Change insert;
        insert.record = Row();
        insert.owner = ThisProcess();
        Change close;
        close.kind = Change::Kind::Close;
        // The close finds its row by id alone, so it must come after the insert in the list.
        close.record.id = insert.record.id;
        close.endedMs = insert.record.startedMs + 10;
        close.end.outcome = RecordOutcome::Failed;
        close.end.statusText = "Ger\xc3\xa4t fehlt";
        std::string error;
        const fs::path kept = Keep(file, {insert, close}, error);
        ASSERT_FALSE(kept.empty()) << error;
        EXPECT_EQ(kept, KeptFiles(file).at(besideBlocked ? 1 : 0)) << Utf8(kept);
        ASSERT_TRUE(fs::is_regular_file(kept));
        {
            const auto store = HistoryStore::Open(file, error);
            ASSERT_TRUE(store) << error;
            // Two changes, the insert and the close, which together make the single row checked
            // below.
            EXPECT_EQ(WriteKept(*store, error), 2) << error;
        }
        // The kept file has to go once written, or the next start would find it again. In the
        // second pass it also lies outside dir, where TearDown wouldn't reach it.
        EXPECT_FALSE(fs::exists(kept));
        const auto rows = Rows();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].outcome, RecordOutcome::Failed);
        EXPECT_EQ(rows[0].statusText, "Ger\xc3\xa4t fehlt");
    }
}

// Another program holds the file's write lock (Windows' byte-range locks) past the
// end of the process: no step waits past its bound, and the record is kept beside
// the file and written at the next start.
TEST_F(HistoryWin, AHeldFileHoldsNoUpdateAndItsRecordIsKept)
{
    using Clock = std::chrono::steady_clock;
    std::string error;
    // Creates the file and closes it again at the end of the statement, so that it exists before
    // the lock is taken.
    ASSERT_TRUE(HistoryStore::Open(file, error)) << error;
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(Utf8(file).c_str(), &holder), SQLITE_OK);
    // IMMEDIATE takes the write lock now; a plain BEGIN would wait for the first write and hold
    // nobody up.
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::mutex mutex;
    std::vector<std::string> warnings;
    RecorderSetup setup;
    setup.file = file;
    // The mutex lets the warning arrive on another thread. It and the list are declared before the
    // recorder, so they outlive it.
    setup.warn = [&](const std::string& w) {
        std::lock_guard lock(mutex);
        warnings.push_back(w);
    };
    std::string id;
    const auto start = Clock::now();
    {
        // The block ends with the lock still held, so the time measured after it includes the
        // recorder's destructor.
        StoreRecorder recorder(setup);
        id = recorder.Open({}, error);
        ASSERT_FALSE(id.empty()) << error;
        EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(500)) << "the open of a record waits for no lock";
        RecordEnd end;
        end.outcome = RecordOutcome::Written;
        recorder.Close(id, end);
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << "nor the end of the process";
    const fs::path kept = KeptFiles(file).front();
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
            return w.find(Utf8(kept)) != std::string::npos;
        })) << "told where it is kept";
    }
    EXPECT_TRUE(fs::is_regular_file(kept));
    // Ends the lock so that the kept changes can be written, and closes the handle that would keep
    // TearDown from deleting the file.
    sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    {
        const auto store = HistoryStore::Open(file, error);
        ASSERT_TRUE(store) << error;
        EXPECT_EQ(WriteKept(*store, error), 2) << error; // its insert and its end
    }
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    // The id was handed out while the file was locked, and the row stored later must still carry
    // it.
    EXPECT_EQ(rows[0].id, id);
    EXPECT_EQ(rows[0].outcome, RecordOutcome::Written);
}

} // namespace
} // namespace tessaro::records
