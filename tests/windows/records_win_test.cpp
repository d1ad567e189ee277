// The history's place on Windows, and SQLite as built for Windows on a real file
// there: the write-ahead log the history runs in, two connections at once, a path
// in any script.
#include "records/store_recorder.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace tessaro::records {
namespace {

namespace fs = std::filesystem;

// Sets or clears a variable the way the program reads it (the C library's copy).
void SetEnv(const wchar_t* name, const std::wstring& value)
{
    ASSERT_EQ(::_wputenv_s(name, value.c_str()), 0);
}

std::string Utf8(const fs::path& path)
{
    const auto u8 = path.u8string();
    return {u8.begin(), u8.end()};
}

TEST(HistoryPath, InTheUsersLocalApplicationData)
{
    SetEnv(L"TESSARO_HISTORY_FILE", L"");
    SetEnv(L"TESSARO_DEMO_STATE", L"");
    // Wine's variable names the known folder too: an independent word on where it is.
    const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(HistoryFilePath(false), fs::path(local) / L"tessaro-update" / L"history.sqlite");
    EXPECT_EQ(HistoryFilePath(true), fs::path(local) / L"tessaro-update" / L"demo" / L"history.sqlite");

    // Paths given by the user keep every character, whatever the code page.
    const std::wstring given = fs::temp_directory_path().wstring() + L"\\Gr\u00fc\u00dfe \u65e5\u672c";
    SetEnv(L"TESSARO_HISTORY_FILE", given + L"\\h.sqlite");
    EXPECT_EQ(HistoryFilePath(false).wstring(), given + L"\\h.sqlite");
    SetEnv(L"TESSARO_HISTORY_FILE", L"");
    SetEnv(L"TESSARO_DEMO_STATE", given);
    EXPECT_EQ(HistoryFilePath(true).wstring(), given + L"\\history.sqlite");
    SetEnv(L"TESSARO_DEMO_STATE", L"");
}

int Count(sqlite3* db)
{
    sqlite3_stmt* st = nullptr;
    int n = -1;
    if (sqlite3_prepare_v2(db, "select count(*) from attempts", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
}

TEST(HistoryPath, SqliteKeepsTheFileInTheWriteAheadLog)
{
    SetEnv(L"TESSARO_HISTORY_FILE", L"");
    const fs::path inPlace = HistoryFilePath(false);
    const fs::path foreign = fs::temp_directory_path() / L"tessaro \u00e9\u65e5" / L"history.sqlite";
    for (const fs::path& file : {inPlace, foreign}) {
        SCOPED_TRACE(Utf8(file));
        // Not string(): that is the ANSI code page, which has no room for every character.
        const fs::path wal = fs::path(file) += L"-wal";
        std::error_code ec;
        fs::remove_all(file.parent_path(), ec);
        ASSERT_TRUE(fs::create_directories(file.parent_path()));
        sqlite3 *writer = nullptr, *reader = nullptr;
        const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
        ASSERT_EQ(sqlite3_open_v2(Utf8(file).c_str(), &writer, flags, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(writer,
                               "pragma journal_mode=wal; create table attempts(id text primary key);"
                               "begin; insert into attempts values('a');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK)
            << sqlite3_errmsg(writer);
        ASSERT_EQ(sqlite3_open_v2(Utf8(file).c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        EXPECT_EQ(Count(reader), 0) << "an open transaction is not seen";
        ASSERT_EQ(sqlite3_exec(writer, "commit", nullptr, nullptr, nullptr), SQLITE_OK);
        EXPECT_EQ(Count(reader), 1);
        EXPECT_TRUE(fs::exists(wal));
        sqlite3_close(reader);
        sqlite3_close(writer);
        // Closed last, the log is folded into the file: it alone holds the row.
        EXPECT_FALSE(fs::exists(wal));
        ASSERT_EQ(sqlite3_open_v2(Utf8(file).c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        EXPECT_EQ(Count(reader), 1);
        sqlite3_close(reader);
        fs::remove_all(file.parent_path(), ec);
    }
}

} // namespace
} // namespace tessaro::records
