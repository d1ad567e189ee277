// The factory server: a real PostgreSQL cluster on a Unix socket, started by the
// test fixture; these tests stop and start it to play an outage.
#include "records/server_push.h"
#include "records/store_recorder.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <set>

namespace tessaro::records {
namespace {

const std::string kDir = TESSARO_TEST_PG_DIR;

bool Cluster(const char* command)
{
    return QProcess::execute(QStringLiteral("bash"), {QStringLiteral(TESSARO_TEST_PG_SCRIPT), QString::fromUtf8(command),
                                                      QString::fromStdString(kDir)}) == 0;
}

std::string Conn(const std::string& db)
{
    return "host=" + kDir + " user=postgres dbname=" + db;
}

// One statement's first column, row by row.
std::vector<std::string> Sql(const std::string& db, const std::string& sql)
{
    PGconn* c = PQconnectdb(Conn(db).c_str());
    std::vector<std::string> values;
    EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PGresult* r = PQexec(c, sql.c_str());
    EXPECT_TRUE(PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK) << PQerrorMessage(c);
    for (int i = 0; i < PQntuples(r); ++i)
        values.emplace_back(PQgetvalue(r, i, 0));
    PQclear(r);
    PQfinish(c);
    return values;
}

struct Server : ::testing::Test {
    QTemporaryDir dir;
    std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "history.sqlite";
    std::string db;
    std::vector<std::string> warnings;

    void SetUp() override
    {
        ASSERT_TRUE(Cluster("start"));
        db = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (auto& ch : db)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        Sql("postgres", "DROP DATABASE IF EXISTS " + db);
        Sql("postgres", "CREATE DATABASE " + db);
    }
    void TearDown() override { Cluster("start"); }

    // Attempts recorded by one process run, sent on by its recorder's own thread.
    std::vector<std::string> RecordRuns(int count, RecordOutcome outcome, const std::function<void(int)>& between = {})
    {
        RecorderSetup setup;
        setup.file = file;
        setup.server = Conn(db);
        setup.warn = [this](const std::string& w) { warnings.push_back(w); };
        StoreRecorder recorder(setup);
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            RecordStart start;
            start.serial = "UNIT-" + std::to_string(i);
            std::string error;
            ids.push_back(recorder.Open(start, error));
            EXPECT_FALSE(ids.back().empty()) << error;
            RecordEnd end;
            end.outcome = outcome;
            recorder.Close(ids.back(), end);
            if (between)
                between(i);
        }
        return ids;
    }

    std::int64_t Pending()
    {
        std::string error;
        auto store = HistoryStore::Open(file, error);
        return store ? store->PendingCount(error) : -1;
    }
};

TEST_F(Server, AnOutageLosesNothingAndDoublesNothing)
{
    // Down at the start: everything stays in the history file.
    ASSERT_TRUE(Cluster("stop"));
    const auto down = RecordRuns(3, RecordOutcome::Written);
    EXPECT_EQ(Pending(), 3);
    ASSERT_EQ(warnings.size(), 1u) << "one warning per run, not one per record";
    // Sent from a thread of its own: the first failed push may come before the third record.
    EXPECT_NE(warnings[0].find(" wait in the history file"), std::string::npos) << warnings[0];

    // Back, then lost in the middle of a run.
    ASSERT_TRUE(Cluster("start"));
    const auto lost = RecordRuns(4, RecordOutcome::Current, [](int i) {
        if (i == 1) {
            EXPECT_TRUE(Cluster("stop"));
        }
    });
    ASSERT_TRUE(Cluster("start"));

    std::string error;
    auto store = HistoryStore::Open(file, error);
    ASSERT_TRUE(store) << error;
    PushResult pushed = PushPending(*store, Conn(db));
    EXPECT_TRUE(pushed.ok) << pushed.error;
    EXPECT_EQ(pushed.waiting, 0);
    pushed = PushPending(*store, Conn(db));
    EXPECT_TRUE(pushed.ok);
    EXPECT_EQ(pushed.sent, 0) << "nothing is sent twice";

    const auto ids = Sql(db, "SELECT id FROM tessaro_update_records ORDER BY id");
    std::set<std::string> local(down.begin(), down.end());
    local.insert(lost.begin(), lost.end());
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), local);
    EXPECT_EQ(ids.size(), 7u);
    EXPECT_EQ(Sql(db, "SELECT count(*) FROM tessaro_update_records WHERE outcome = 'written' AND ended IS NOT NULL"),
              std::vector<std::string>{"3"});
    EXPECT_EQ(Sql(db, "SELECT count(*) FROM tessaro_update_records WHERE outcome = 'current'"),
              std::vector<std::string>{"4"});
}

TEST_F(Server, ARowSentOpenIsClosedThereLater)
{
    std::string error;
    auto store = HistoryStore::Open(file, error);
    ASSERT_TRUE(store) << error;
    Record r;
    r.id = "0b7e5a52-6b53-4c55-9d0c-2f9f3c6b1a01";
    r.startedMs = 1765886400123;
    r.host = HostName(); // open and owned by this live process: not stale
    r.serial = "SN,\"7\"\r\n\x1b";
    ASSERT_TRUE(store->Insert(r, error)) << error;
    PushOptions neverStale;
    neverStale.staleAfterS = std::int64_t(1) << 40;
    EXPECT_TRUE(PushPending(*store, Conn(db), neverStale).ok);
    EXPECT_EQ(Sql(db, "SELECT coalesce(outcome, 'open') FROM tessaro_update_records"), std::vector<std::string>{"open"});

    RecordEnd end;
    end.outcome = RecordOutcome::Failed;
    end.statusCode = 0x80C3;
    ASSERT_TRUE(store->Close(r.id, 1765886401123, 1.0, end, error)) << error;
    const PushResult pushed = PushPending(*store, Conn(db), neverStale);
    EXPECT_TRUE(pushed.ok) << pushed.error;
    EXPECT_EQ(pushed.sent, 1);
    EXPECT_EQ(Sql(db, "SELECT outcome || ' ' || status_code || ' ' || (serial = E'SN,\"7\"\\r\\n\\x1b') || ' ' || "
                      "to_char(started AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS') FROM tessaro_update_records"),
              std::vector<std::string>{"failed 32963 true 2025-12-16 12:00:00.123"});
}

TEST_F(Server, HistoryPushSaysWhatWaitsAndNeverShowsThePassword)
{

    {
        std::string error;
        auto store = HistoryStore::Open(file, error);
        ASSERT_TRUE(store) << error;
        Record r;
        r.id = "0b7e5a52-6b53-4c55-9d0c-2f9f3c6b1a02";
        ASSERT_TRUE(store->Insert(r, error));
    }
    const auto push = [&](const QString& server, const QString& envServer = {}) {
        QProcess p;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARO_HISTORY_FILE"), QString::fromStdString(file.string()));
        env.remove(QStringLiteral("TESSARO_HISTORY_SERVER"));
        if (!envServer.isEmpty())
            env.insert(QStringLiteral("TESSARO_HISTORY_SERVER"), envServer);
        p.setProcessEnvironment(env);
        QStringList args{QStringLiteral("history"), QStringLiteral("push")};
        if (!server.isEmpty())
            args << QStringLiteral("--history-server") << server;
        p.start(QStringLiteral(TESSARO_TEST_CLI), args);
        EXPECT_TRUE(p.waitForFinished(60000));
        return std::make_tuple(p.exitCode(), QString::fromUtf8(p.readAllStandardOutput()),
                               QString::fromUtf8(p.readAllStandardError()));
    };
    const QString url = QStringLiteral("postgresql:///%1?host=%2&user=postgres")
                            .arg(QString::fromStdString(db), QString::fromStdString(kDir));

    ASSERT_TRUE(Cluster("stop"));
    auto [code, out, err] = push(url);
    EXPECT_EQ(code, 6);
    EXPECT_TRUE(out.contains(QStringLiteral("Sent 0 records")) && out.contains(QStringLiteral("1 waiting"))) << out.toStdString();
    ASSERT_TRUE(Cluster("start"));

    // A password in the environment is used and never shown (the cluster trusts the socket).
    std::tie(code, out, err) = push({}, url + QStringLiteral("&password=s3cret"));
    EXPECT_EQ(code, 0) << err.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("Sent 1 records")) && out.contains(QStringLiteral("0 waiting"))) << out.toStdString();
    EXPECT_FALSE((out + err).contains(QStringLiteral("s3cret")));
    EXPECT_TRUE(out.contains(QStringLiteral("password=***")));
}

} // namespace
} // namespace tessaro::records
