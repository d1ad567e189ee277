// The history file itself: fields kept as given, filters, the schema's version,
// many processes recording at once, and CSV that a spreadsheet reads back unchanged.
#include "cli/history_command.h"
#include "records/history_store.h"
#include "records/server_push.h"
#include "records/store_recorder.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessaro::records {
namespace {

namespace fs = std::filesystem;

// Commas, quotes, both line ends, an escape and a tab: what a serial text may hold.
const std::string kNastySerial = "SN,\"7\"\r\nline2\x1b[31m\ttab";

std::string Bytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// RFC 4180 as a spreadsheet reads it: quoted fields may hold anything, "" is one quote.
std::vector<std::vector<std::string>> ParseCsv(const std::string& text)
{
    std::vector<std::vector<std::string>> rows(1);
    std::string field;
    bool quoted = false, wasQuoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                field += text[++i];
            else if (c == '"')
                quoted = false;
            else
                field += c;
        } else if (c == '"' && field.empty() && !wasQuoted) {
            quoted = wasQuoted = true;
        } else if (c == ',') {
            rows.back().push_back(field);
            field.clear();
            wasQuoted = false;
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            rows.back().push_back(field);
            field.clear();
            wasQuoted = false;
            ++i;
            if (i + 1 < text.size())
                rows.emplace_back();
        } else {
            EXPECT_FALSE(wasQuoted) << "text after a closing quote";
            field += c;
        }
    }
    EXPECT_FALSE(quoted) << "unterminated quote";
    return rows;
}

struct HistoryFile : ::testing::Test {
    QTemporaryDir dir;
    fs::path path = fs::path(dir.path().toStdString()) / "sub" / "history.sqlite";

    std::unique_ptr<HistoryStore> Open()
    {
        std::string error;
        auto store = HistoryStore::Open(path, error);
        EXPECT_TRUE(store) << error;
        return store;
    }
};

Record Sample(const std::string& id, std::int64_t started, const std::string& serial)
{
    Record r;
    r.id = id;
    r.startedMs = started;
    r.host = HostName();
    r.user = "tester";
    r.toolVersion = "1.0.0";
    r.imageVersion = "v1.3";
    r.cpuId = "2B0031001151343338343036";
    r.serial = serial;
    r.port = "1-2.3";
    r.bootVersion = "v2.1";
    r.generation = 10;
    r.biosBefore = "v1.2";
    r.forced = true;
    return r;
}

TEST_F(HistoryFile, KeepsEveryFieldAndFiltersNewestFirst)
{
    auto store = Open();
    ASSERT_TRUE(store);
    std::string error;
    ASSERT_TRUE(store->Insert(Sample("a", 1000, kNastySerial), error)) << error;
    ASSERT_TRUE(store->Insert(Sample("b", 3000, "OTHER"), error)) << error;
    ASSERT_TRUE(store->Insert(Sample("c", 2000, kNastySerial), error)) << error;
    RecordEnd end;
    end.outcome = RecordOutcome::Failed;
    end.statusCode = 0x80C3;
    end.statusText = "Error writing Flash\r\n0x80C3 (Wrong Crypt Code)";
    end.blocksWritten = 4;
    ASSERT_TRUE(store->Close("a", 1500, 0.5, end, error)) << error;
    EXPECT_FALSE(store->Close("missing", 1500, 0.5, end, error));

    auto all = store->Query({}, error);
    ASSERT_TRUE(all) << error;
    ASSERT_EQ(all->size(), 3u);
    EXPECT_EQ((*all)[0].id, "b");
    EXPECT_EQ((*all)[1].id, "c");
    EXPECT_FALSE((*all)[1].outcome) << "still open, and its owner (this process) is alive";
    const Record& a = (*all)[2];
    EXPECT_EQ(a.serial, kNastySerial);
    EXPECT_EQ(a.outcome, RecordOutcome::Failed);
    EXPECT_EQ(a.statusCode, 0x80C3);
    EXPECT_EQ(a.statusText, end.statusText);
    EXPECT_EQ(a.blocksWritten, 4);
    EXPECT_EQ(a.endedMs, 1500);
    EXPECT_EQ(a.seconds, 0.5);
    EXPECT_EQ(a.port, "1-2.3") << "an end without a port keeps the one known at the start";
    EXPECT_EQ(a.generation, 10);
    EXPECT_TRUE(a.forced);

    const auto filter = [](auto set) {
        Filter f;
        set(f);
        return f;
    };
    const struct {
        Filter filter;
        std::vector<std::string> ids;
    } cases[] = {
        {filter([](Filter& f) { f.serial = kNastySerial; }), {"c", "a"}},
        {filter([](Filter& f) { f.serial = "SN"; }), {}},
        {filter([](Filter& f) {
             f.cpuId = "2B0031001151343338343036";
             f.limit = 1;
         }),
         {"b"}},
        {filter([](Filter& f) {
             f.port = "1-2.3";
             f.sinceMs = 2000;
         }),
         {"b", "c"}},
        {filter([](Filter& f) { f.outcome = RecordOutcome::Failed; }), {"a"}},
        {filter([](Filter& f) { f.outcome = RecordOutcome::Written; }), {}},
    };
    for (const auto& c : cases) {
        auto rows = store->Query(c.filter, error);
        ASSERT_TRUE(rows) << error;
        std::vector<std::string> ids;
        for (const auto& r : *rows)
            ids.push_back(r.id);
        EXPECT_EQ(ids, c.ids);
    }
}

TEST_F(HistoryFile, AFileFromANewerVersionIsRefusedAndLeftAlone)
{
    fs::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE future (x); PRAGMA user_version = 7;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    const std::string before = Bytes(path);

    std::string error;
    EXPECT_FALSE(HistoryStore::Open(path, error));
    EXPECT_NE(error.find("newer version of tessaro-update (schema 7"), std::string::npos) << error;
    EXPECT_EQ(Bytes(path), before);

    // An empty file is brought forward to the current schema.
    const fs::path empty = path.parent_path() / "empty.sqlite";
    std::ofstream{empty}.close();
    auto store = HistoryStore::Open(empty, error);
    ASSERT_TRUE(store) << error;
    EXPECT_TRUE(store->Query({}, error));
}

TEST_F(HistoryFile, AFileOfTheFirstSchemaIsBroughtForwardAndKeepsItsRows)
{
    // The first schema's table, as files made by earlier versions hold it.
    fs::create_directories(path.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db,
                     "CREATE TABLE records (id TEXT PRIMARY KEY NOT NULL, started_ms INTEGER NOT NULL,"
                     " ended_ms INTEGER, host TEXT NOT NULL, user_name TEXT NOT NULL, tool_version TEXT NOT NULL,"
                     " image_version TEXT NOT NULL, cpu_id TEXT NOT NULL, serial TEXT NOT NULL, port TEXT NOT NULL,"
                     " boot_version TEXT NOT NULL, generation INTEGER NOT NULL, bios_before TEXT NOT NULL,"
                     " bios_after TEXT NOT NULL, forced INTEGER NOT NULL, outcome TEXT, status_code INTEGER NOT NULL,"
                     " status_text TEXT NOT NULL, blocks_written INTEGER NOT NULL, seconds REAL,"
                     " owner_pid INTEGER NOT NULL, owner_start INTEGER NOT NULL, owner_boot TEXT NOT NULL,"
                     " revision INTEGER NOT NULL, sent_revision INTEGER NOT NULL DEFAULT 0);"
                     "INSERT INTO records VALUES ('old', 1000, 2000, 'bench', 'op', '1.0', 'v1.3', 'CPU', 'OLD-1',"
                     " '1-2', 'v2.1', 10, 'v1.2', 'v1.3', 0, 'written', -1, '', 39, 3.0, 1, 1, 'boot', 2, 2);"
                     "PRAGMA user_version = 1;",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);

    // Read as it is where it may not be changed...
    ::chmod(dir.path().toUtf8().constData(), 0755);
    ::chmod(path.parent_path().c_str(), 0755);
    ::chmod(path.c_str(), 0444);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        std::string why;
        auto reader = HistoryStore::Open(path, why, HistoryStore::Use::Read);
        auto rows = reader ? reader->Query({}, why) : std::nullopt;
        ::_exit(rows && rows->size() == 1 && (*rows)[0].serial == "OLD-1" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the old file, read as it is";
    ::chmod(path.c_str(), 0644);
    std::string error;
    // ...and brought forward where it may.
    auto store = Open();
    ASSERT_TRUE(store);
    Record r = Sample("new", 3000, "\xc3\x9cn-??");
    r.usbSerial = "\xc3\x9cn-\xe6\x97\xa5";
    ASSERT_TRUE(store->Insert(r, error)) << error;
    auto rows = store->Query({}, error);
    ASSERT_TRUE(rows) << error;
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[1].serial, "OLD-1");
    EXPECT_EQ((*rows)[1].outcome, RecordOutcome::Written);
    EXPECT_EQ((*rows)[1].usbSerial, "");
    EXPECT_FALSE((*rows)[1].identityConflict);
    // A closed row, kept from before, can name a conflict found later; a row not there cannot.
    ASSERT_TRUE(store->MarkIdentityConflict("old", error)) << error;
    EXPECT_FALSE(store->MarkIdentityConflict("missing", error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
    rows = store->Query({}, error);
    ASSERT_TRUE(rows) << error;
    EXPECT_TRUE((*rows)[1].identityConflict);
    EXPECT_FALSE((*rows)[0].identityConflict);
    EXPECT_GT((*rows)[1].revision, 2) << "a change the server must be sent";
    Filter byUsb;
    byUsb.serial = r.usbSerial;
    rows = store->Query(byUsb, error);
    ASSERT_TRUE(rows && rows->size() == 1) << error;
    EXPECT_EQ((*rows)[0].id, "new");
}

TEST_F(HistoryFile, ThirtyTwoProcessesRecordingAtOnceLoseNothing)
{
    ASSERT_TRUE(Open()); // created once; the children race on everything else
    constexpr int kProcesses = 32, kEach = 20;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A recorder of its own, as every tessaro-update process has.
            int failures = 0;
            {
                RecorderSetup setup;
                setup.file = path;
                setup.warn = [&](const std::string&) { ++failures; };
                StoreRecorder recorder(setup);
                for (int i = 0; i < kEach; ++i) {
                    RecordStart start;
                    start.serial = "P" + std::to_string(p);
                    std::string error;
                    const std::string id = recorder.Open(start, error);
                    RecordEnd end;
                    end.outcome = RecordOutcome::Written;
                    end.blocksWritten = i;
                    if (id.empty())
                        ++failures;
                    else
                        recorder.Close(id, end);
                }
            }
            ::_exit(failures == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a recorder failed";
    }
    std::string error;
    auto rows = Open()->Query({}, error);
    ASSERT_TRUE(rows) << error;
    EXPECT_EQ(rows->size(), std::size_t(kProcesses * kEach));
    for (const auto& r : *rows)
        EXPECT_EQ(r.outcome, RecordOutcome::Written) << r.id;
}

TEST_F(HistoryFile, AnOpenRowOfAGoneProcessIsInterrupted)
{
    {
        auto store = Open();
        ASSERT_TRUE(store);
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::string error;
        auto store = HistoryStore::Open(path, error);
        const bool ok = store && store->Insert(Sample("gone", 1000, "X"), error);
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto store = Open();
    std::string error;
    ASSERT_TRUE(store->Insert(Sample("mine", 2000, "Y"), error)) << error;
    auto rows = store->Query({}, error);
    ASSERT_TRUE(rows) << error;
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_FALSE((*rows)[0].outcome) << "this process still runs: its row stays open";
    EXPECT_EQ((*rows)[1].outcome, RecordOutcome::Interrupted);
    EXPECT_EQ(store->PendingCount(error), 2) << "both rows wait for a server";
}

TEST(HistoryCsv, NastyTextsComeBackFieldForField)
{
    Record r = Sample("id-1", 1765886400123, kNastySerial);
    r.endedMs = 1765886402123;
    r.outcome = RecordOutcome::Failed;
    r.statusCode = 0x80C3;
    r.statusText = "Error writing Flash\r\n0x80C3 (Wrong Crypt Code)";
    r.seconds = 2.0;
    const auto rows = ParseCsv(cli::CsvHeader() + cli::CsvRow(r) + cli::CsvRow(Sample("id-2", 0, "")));
    ASSERT_EQ(rows.size(), 3u);
    ASSERT_EQ(rows[0].size(), 22u);
    ASSERT_EQ(rows[1].size(), 22u);
    ASSERT_EQ(rows[2].size(), 22u);
    std::map<std::string, std::string> row;
    for (std::size_t i = 0; i < rows[0].size(); ++i)
        row[rows[0][i]] = rows[1][i];
    EXPECT_EQ(row["serial"], kNastySerial);
    EXPECT_EQ(row["status_text"], r.statusText);
    EXPECT_EQ(row["status_code"], "0x80C3");
    EXPECT_EQ(row["started"], "2025-12-16T12:00:00.123Z");
    EXPECT_EQ(row["outcome"], "failed");
    EXPECT_EQ(row["forced"], "yes");
    EXPECT_EQ(row["identity_conflict"], "no");
    EXPECT_EQ(row["seconds"], "2.000");
}

TEST(HistoryJson, ARecordIsOneLineOfJsonWithEveryField)
{
    Record r = Sample("id-1", 1765886400123, kNastySerial + "\\ \x01 \xff end");
    r.usbSerial = "\xc3\x9cn\xc3\xaf-\xe6\x97\xa5";
    r.endedMs = 1765886402123;
    r.outcome = RecordOutcome::Failed;
    r.statusCode = 0x80C3;
    r.statusText = "Error writing Flash\r\n0x80C3";
    r.seconds = 2.25;
    const std::string line = cli::JsonRecord(r);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    QJsonParseError parsed;
    const QJsonObject o = QJsonDocument::fromJson(QByteArray::fromStdString(line), &parsed).object();
    ASSERT_EQ(parsed.error, QJsonParseError::NoError) << line;
    EXPECT_EQ(o.size(), 22);
    EXPECT_EQ(o["serial"].toString(), QString::fromStdString(r.serial)) << "the byte that is not UTF-8 as U+FFFD";
    EXPECT_EQ(o["usbSerial"].toString(), QString::fromUtf8(r.usbSerial.c_str()));
    EXPECT_EQ(o["started"].toString(), "2025-12-16T12:00:00.123Z");
    EXPECT_EQ(o["ended"].toString(), "2025-12-16T12:00:02.123Z");
    EXPECT_EQ(o["outcome"].toString(), "failed");
    EXPECT_EQ(o["statusCode"].toInt(), 0x80C3);
    EXPECT_EQ(o["statusText"].toString(), "Error writing Flash\r\n0x80C3");
    EXPECT_EQ(o["seconds"].toDouble(), 2.25);
    EXPECT_EQ(o["generation"].toInt(), 10);
    EXPECT_TRUE(o["forced"].toBool());
    EXPECT_EQ(o["identityConflict"], QJsonValue(false));
    r.identityConflict = true;
    EXPECT_EQ(QJsonDocument::fromJson(QByteArray::fromStdString(cli::JsonRecord(r))).object()["identityConflict"],
              QJsonValue(true));
    r.outcome.reset();
    r.endedMs.reset();
    r.seconds.reset();
    r.statusCode = -1;
    r.generation = -1;
    const QJsonObject open = QJsonDocument::fromJson(QByteArray::fromStdString(cli::JsonRecord(r))).object();
    for (const char* none : {"outcome", "ended", "seconds", "statusCode", "generation"})
        EXPECT_TRUE(open[none].isNull()) << none;
}

TEST(ServerAddress, PasswordsNeverShow)
{
    const struct {
        std::string url;
        bool password;
    } cases[] = {
        {"postgresql://bench:s3cret@db.example/records", true},
        {"postgresql://bench@db.example/records?password=s3cret&sslmode=require", true},
        {"host=db.example password='s3cret' dbname=records", true},
        {"postgresql://bench@db.example/records", false},
        {"postgresql:///records?host=/tmp/s3cret", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HasPassword(c.url), c.password) << c.url;
        if (c.password) {
            EXPECT_EQ(Redacted(c.url).find("s3cret"), std::string::npos) << Redacted(c.url);
        }
    }
    EXPECT_EQ(Redacted("postgresql://bench:s3cret@db.example/records"), "postgresql://bench:***@db.example/records");
    std::string error;
    EXPECT_FALSE(ValidServerUrl("postgresql://[bad", error));
}

} // namespace
} // namespace tessaro::records
