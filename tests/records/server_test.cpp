// The factory server: a real PostgreSQL cluster on a Unix socket, started by the
// test fixture; these tests stop and start it to play an outage.
#include "records/server_push.h"
#include "records/store_recorder.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessaro::records {
namespace {

// libpq takes a host that starts with a slash as the directory of a Unix socket, so this one path
// serves both the control script and the connection strings.
const std::string kDir = TESSARO_TEST_PG_DIR;

bool Cluster(const char* command)
{
    return QProcess::execute(QStringLiteral("bash"), {QStringLiteral(TESSARO_TEST_PG_SCRIPT),
                                                      QString::fromUtf8(command), QString::fromStdString(kDir)}) == 0;
}

std::string Conn(const std::string& db, const std::string& user = "postgres")
{
    return "host=" + kDir + " user=" + user + " dbname=" + db;
}

// A client of the test's own that holds what it did (a lock, an open transaction).
struct Client {
    explicit Client(const std::string& db) : c(PQconnectdb(Conn(db).c_str()))
    {
        EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    }
    ~Client() { PQfinish(c); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    // The statement's first value, or the error text prefixed "ERROR".
    std::string Run(const std::string& sql)
    {
        PGresult* r = PQexec(c, sql.c_str());
        std::string out;
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0)
            out = PQgetvalue(r, 0, 0);
        else if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK)
            out = std::string("ERROR ") + PQresultErrorMessage(r);
        PQclear(r);
        return out;
    }
    PGconn* c;
};

// Stops a server process (SIGSTOP: a frozen host, a dead network path) and lets
// it go on at the end of the test whatever happens.
struct Frozen {
    explicit Frozen(pid_t p) : pid(p) { EXPECT_EQ(::kill(pid, SIGSTOP), 0); }
    ~Frozen() { Thaw(); }
    void Thaw()
    {
        if (pid > 0)
            ::kill(pid, SIGCONT);
        pid = 0;
    }
    pid_t pid;
};

pid_t Postmaster()
{
    std::ifstream in(kDir + "/data/postmaster.pid");
    long pid = 0;
    in >> pid;
    return pid_t(pid);
}

double SecondsSince(std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

Record Row(const std::string& id, const std::string& serial)
{
    Record r;
    r.id = id;
    r.startedMs = 1767225600000;
    r.host = HostName();
    r.serial = serial;
    return r;
}

// One statement's first column, row by row.
std::vector<std::string> Sql(const std::string& db, const std::string& sql)
{
    // Each call has a connection of its own and closes it again. That lets calls work on either
    // side of a cluster restart, and leaves no session behind that would make DROP DATABASE fail.
    PGconn* c = PQconnectdb(Conn(db).c_str());
    std::vector<std::string> values;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and so fits only void
    // functions. A failed connection is reported and the call still runs down to the clean-up.
    EXPECT_EQ(PQstatus(c), CONNECTION_OK) << PQerrorMessage(c);
    PGresult* r = PQexec(c, sql.c_str());
    // A command such as CREATE DATABASE answers PGRES_COMMAND_OK and has no rows, so the caller
    // gets an empty list.
    EXPECT_TRUE(PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK) << PQerrorMessage(c);
    for (int i = 0; i < PQntuples(r); ++i)
        values.emplace_back(PQgetvalue(r, i, 0));
    PQclear(r);
    PQfinish(c);
    return values;
}

struct Server : ::testing::Test {
    // Must stay above file, whose initialiser asks it for its path; members are initialised in the
    // order of declaration.
    QTemporaryDir dir;
    std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "history.sqlite";
    std::string db;
    // Filled by the hook that RecordRuns installs. Tests read it after RecordRuns has returned,
    // when the recorder no longer exists.
    std::vector<std::string> warnings;

    void SetUp() override
    {
        // The previous TearDown has already started the cluster, so the script has to accept a
        // start while the server is running.
        ASSERT_TRUE(Cluster("start"));
        db = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // PostgreSQL folds an unquoted name in CREATE DATABASE to lower case but takes dbname in a
        // connection string as it stands. Without this loop the database would be created under
        // one name and looked for under another. The cast is needed because tolower is undefined
        // for negative values.
        for (auto& ch : db)
            ch = char(std::tolower(static_cast<unsigned char>(ch)));
        // Clears what an earlier run left. Both statements go through the postgres database, since
        // a session cannot drop the one it is connected to, and in separate calls, since neither
        // may run inside a transaction block, which one call with both would imply.
        Sql("postgres", "DROP DATABASE IF EXISTS " + db);
        Sql("postgres", "CREATE DATABASE " + db);
    }
    // A failed ASSERT can leave a test while the cluster is stopped; this brings it back for
    // whatever runs next.
    void TearDown() override { Cluster("start"); }

    std::mutex warningsMutex;
    RecorderSetup SenderSetup()
    {
        RecorderSetup setup;
        setup.file = file;
        setup.server = Conn(db);
        setup.warn = [this](const std::string& w) {
            std::lock_guard lock(warningsMutex);
            warnings.push_back(w);
        };
        return setup;
    }

    static std::string RecordOne(StoreRecorder& recorder, int i, RecordOutcome outcome)
    {
        RecordStart start;
        start.serial = "UNIT-" + std::to_string(i);
        std::string error;
        std::string id = recorder.Open(start, error);
        EXPECT_FALSE(id.empty()) << error;
        RecordEnd end;
        end.outcome = outcome;
        recorder.Close(id, end);
        return id;
    }

    // Attempts recorded by one process run, sent on by its recorder's own thread.
    std::vector<std::string> RecordRuns(int count, RecordOutcome outcome, const std::function<void(int)>& between = {})
    {
        StoreRecorder recorder(SenderSetup());
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            ids.push_back(RecordOne(recorder, i, outcome));
            if (between)
                between(i);
        }
        return ids;
    }

    std::unique_ptr<HistoryStore> Store()
    {
        std::string error;
        auto store = HistoryStore::Open(file, error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    // The table as the tool makes it at its first connection.
    void MakeTable()
    {
        auto store = Store();
        ASSERT_TRUE(PushPending(*store, Conn(db)).ok);
    }

    std::int64_t Pending()
    {
        std::string error;
        auto store = HistoryStore::Open(file, error);
        // A store that cannot be opened gives -1, which no test can mistake for an empty queue.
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
        // The server goes away after the second of four records. Records 0 and 1 may or may not
        // have arrived by then; 2 and 3 are made during the outage.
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
    // How many records this push sends depends on how far the recorder's thread got, so only the
    // end state is checked: nothing waits any more.
    EXPECT_EQ(pushed.waiting, 0);
    pushed = PushPending(*store, Conn(db));
    EXPECT_TRUE(pushed.ok);
    EXPECT_EQ(pushed.sent, 0) << "nothing is sent twice";

    const auto ids = Sql(db, "SELECT id FROM tessaro_update_records ORDER BY id");
    std::set<std::string> local(down.begin(), down.end());
    local.insert(lost.begin(), lost.end());
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), local);
    // The set comparison above would hide a duplicate; the plain row count, 3 + 4 = 7, would not.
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
    r.host = HostName(); // this live process's: an old row of another host would count as interrupted
    ASSERT_TRUE(store->Insert(r, error)) << error;
    PushOptions neverStale;
    neverStale.staleAfterS = std::int64_t(1) << 40;
    EXPECT_TRUE(PushPending(*store, Conn(db), neverStale).ok);
    EXPECT_EQ(Sql(db, "SELECT coalesce(outcome, 'open') FROM tessaro_update_records"),
              std::vector<std::string>{"open"});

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
    EXPECT_TRUE(out.contains(QStringLiteral("Sent 0 records")) && out.contains(QStringLiteral("1 waiting")))
        << out.toStdString();
    ASSERT_TRUE(Cluster("start"));

    // A password in the environment is used and never shown (the cluster trusts the socket).
    std::tie(code, out, err) = push({}, url + QStringLiteral("&password=s3cret"));
    EXPECT_EQ(code, 0) << err.toStdString();
    EXPECT_TRUE(out.contains(QStringLiteral("Sent 1 records")) && out.contains(QStringLiteral("0 waiting")))
        << out.toStdString();
    EXPECT_FALSE((out + err).contains(QStringLiteral("s3cret")));
    EXPECT_TRUE(out.contains(QStringLiteral("password=***")));
}

// A frozen server holds the recorder's end for its send wait at most, whether it
// froze before the connection (the whole host) or in the middle of a send (its
// backend); what was not sent waits in the history file and goes later.
TEST_F(Server, AFrozenServerHoldsTheEndForTheSendWaitAtMost)
{
    MakeTable();
    constexpr auto kWait = std::chrono::milliseconds(400);
    for (const bool wholeHost : {true, false}) {
        SCOPED_TRACE(wholeHost ? "frozen host" : "backend frozen mid-send");
        std::unique_ptr<Frozen> frozen;
        std::unique_ptr<Client> locker;
        if (wholeHost) {
            frozen = std::make_unique<Frozen>(Postmaster());
        } else {
            // The sender's statements wait behind a lock; its backend is stopped
            // there, and the lock then let go.
            locker = std::make_unique<Client>(db);
            locker->Run("BEGIN");
            locker->Run("LOCK TABLE tessaro_update_records IN ACCESS EXCLUSIVE MODE");
        }
        auto setup = SenderSetup();
        setup.sendWait = kWait;
        auto recorder = std::make_unique<StoreRecorder>(setup);
        const std::string id = RecordOne(*recorder, 1, RecordOutcome::Written);
        if (!wholeHost) {
            Client watcher(db);
            std::string pid;
            for (int i = 0; i < 200 && pid.empty(); ++i) {
                pid = watcher.Run("SELECT pid FROM pg_stat_activity WHERE application_name = 'tessaro-update'"
                                  " AND wait_event_type = 'Lock'");
                if (pid.empty())
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_FALSE(pid.empty()) << "the sender never waited on the lock";
            frozen = std::make_unique<Frozen>(pid_t(std::stol(pid)));
            locker->Run("COMMIT");
        }
        const auto end = std::chrono::steady_clock::now();
        recorder.reset();
        EXPECT_LT(SecondsSince(end), 0.4 + 1.0) << "the wait is 0.4 s";
        EXPECT_GE(Pending(), 1);
        frozen->Thaw();
        auto store = Store();
        const PushResult pushed = PushPending(*store, Conn(db));
        EXPECT_TRUE(pushed.ok) << pushed.error;
        EXPECT_EQ(Sql(db, "SELECT count(*) FROM tessaro_update_records WHERE id = '" + id + "'"),
                  std::vector<std::string>{"1"});
    }
}

// Another client's open write no longer stalls sending (nothing on the send path
// changes the schema); a table locked whole fails the push within its bound, and
// the rows wait.
TEST_F(Server, ALockedTableHoldsThePushForItsBoundAndAWriterNotAtAll)
{
    MakeTable();
    auto store = Store();
    std::string error;
    ASSERT_TRUE(store->Insert(Row("6f9d3c1e-0000-4000-8000-000000000001", "A"), error)) << error;

    Client writer(db);
    writer.Run("BEGIN");
    EXPECT_EQ(writer.Run("INSERT INTO tessaro_update_records SELECT * FROM tessaro_update_records LIMIT 0"), "");
    PushOptions options;
    options.bound = std::chrono::milliseconds(3000);
    auto started = std::chrono::steady_clock::now();
    PushResult pushed = PushPending(*store, Conn(db), options);
    EXPECT_TRUE(pushed.ok) << pushed.error;
    EXPECT_LT(SecondsSince(started), 1.0);
    writer.Run("COMMIT");

    ASSERT_TRUE(store->Insert(Row("6f9d3c1e-0000-4000-8000-000000000002", "B"), error)) << error;
    Client locker(db);
    locker.Run("BEGIN");
    locker.Run("LOCK TABLE tessaro_update_records IN ACCESS EXCLUSIVE MODE");
    options.bound = std::chrono::milliseconds(1000);
    started = std::chrono::steady_clock::now();
    pushed = PushPending(*store, Conn(db), options);
    EXPECT_FALSE(pushed.ok);
    EXPECT_LT(SecondsSince(started), 1.0 + 1.0);
    EXPECT_EQ(pushed.waiting, 1);
    locker.Run("COMMIT");
    pushed = PushPending(*store, Conn(db));
    EXPECT_TRUE(pushed.ok) << pushed.error;
    EXPECT_EQ(pushed.sent, 1);
}

// A row the server refuses is set aside with its reason and the rest go on; text
// that is not UTF-8 reaches the server escaped and stays exact in the history file.
TEST_F(Server, APoisonRowIsSetAsideAndTheRestGoOn)
{
    auto store = Store();
    std::string error;
    const std::string poison = "6f9d3c1e-0000-4000-8000-00000000000d";
    for (int i = 1; i <= 5; ++i) {
        Record r = Row("6f9d3c1e-0000-4000-8000-00000000000" + std::to_string(i), "UNIT-" + std::to_string(i));
        if (i == 2)
            r.host = "bench\xff-7"; // not UTF-8: the server refuses it as it is
        ASSERT_TRUE(store->Insert(r, error)) << error;
    }
    Record bad = Row(poison, "POISON");
    bad.startedMs = std::int64_t(9) * 1000 * 1000 * 1000 * 1000 * 1000 * 1000; // past any timestamp
    ASSERT_TRUE(store->Insert(bad, error)) << error;

    PushResult pushed = PushPending(*store, Conn(db));
    EXPECT_TRUE(pushed.ok) << pushed.error;
    EXPECT_EQ(pushed.sent, 5);
    EXPECT_EQ(pushed.waiting, 0);
    ASSERT_EQ(pushed.refused.size(), 1u);
    EXPECT_EQ(pushed.refused[0].id, poison);
    EXPECT_NE(pushed.refused[0].reason.find("out of range"), std::string::npos) << pushed.refused[0].reason;
    EXPECT_EQ(Sql(db, "SELECT host FROM tessaro_update_records WHERE serial = 'UNIT-2'"),
              std::vector<std::string>{"bench\\xFF-7"});
    const auto kept = store->Query({}, error);
    ASSERT_TRUE(kept);
    EXPECT_EQ(std::count_if(kept->begin(), kept->end(), [](const Record& r) { return r.host == "bench\xff-7"; }), 1);
    const auto refused = store->Refused(error);
    ASSERT_TRUE(refused && refused->size() == 1u);
    EXPECT_EQ((*refused)[0].id, poison);

    // Set aside: not sent again, not waiting; the command line names it with its reason.
    pushed = PushPending(*store, Conn(db));
    EXPECT_TRUE(pushed.ok && pushed.sent == 0 && pushed.refused.empty() && pushed.waiting == 0) << pushed.error;
    Record another = bad;
    another.id = "6f9d3c1e-0000-4000-8000-00000000000e";
    ASSERT_TRUE(store->Insert(another, error)) << error;
    ASSERT_TRUE(store->Insert(Row("6f9d3c1e-0000-4000-8000-00000000000f", "UNIT-6"), error)) << error;
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TESSARO_HISTORY_FILE"), QString::fromStdString(file.string()));
    env.insert(QStringLiteral("TESSARO_HISTORY_SERVER"), QString::fromStdString(Conn(db)));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TESSARO_TEST_CLI), {QStringLiteral("history"), QStringLiteral("push")});
    ASSERT_TRUE(p.waitForFinished(30000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput()), err = QString::fromUtf8(p.readAllStandardError());
    EXPECT_EQ(p.exitCode(), 0) << err.toStdString();
    EXPECT_TRUE(err.contains(QString::fromStdString(another.id)) && err.contains(QLatin1String("out of range")))
        << err.toStdString();
    EXPECT_TRUE(out.contains(QLatin1String("Sent 1 records")) && out.contains(QLatin1String("2 refused by the server")))
        << out.toStdString();

    // A server that refuses every row is at fault itself: nothing is set aside.
    Sql(db, "ALTER TABLE tessaro_update_records ADD CONSTRAINT refuse_all CHECK (false) NOT VALID");
    for (const char* id : {"6f9d3c1e-0000-4000-8000-0000000000b1", "6f9d3c1e-0000-4000-8000-0000000000b2"})
        ASSERT_TRUE(store->Insert(Row(id, "LATE"), error)) << error;
    pushed = PushPending(*store, Conn(db));
    EXPECT_FALSE(pushed.ok);
    EXPECT_NE(pushed.error.find("refused every row"), std::string::npos) << pushed.error;
    EXPECT_TRUE(pushed.refused.empty());
    EXPECT_EQ(pushed.waiting, 2);
    Sql(db, "ALTER TABLE tessaro_update_records DROP CONSTRAINT refuse_all");
    pushed = PushPending(*store, Conn(db));
    EXPECT_TRUE(pushed.ok && pushed.sent == 2) << pushed.error;
}

// The shipped SQL file, run by an administrator, and a bench login in its role:
// the tool sends, brings rows up to date and closes stale ones with only that, and
// the role can do nothing else to the records.
TEST_F(Server, TheBenchRoleOfTheSqlFileIsEnough)
{
    std::ifstream in(TESSARO_TEST_SQL_FILE);
    const std::string sql((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(sql.empty());
    {
        Client admin(db);
        EXPECT_EQ(admin.Run(sql), "");
        EXPECT_EQ(admin.Run(sql), "") << "a second run changes nothing";
        admin.Run("DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = 'bench_login') THEN"
                  " CREATE ROLE bench_login LOGIN IN ROLE tessaro_bench; END IF; END $$");
    }
    const std::string bench = Conn(db, "bench_login");
    auto store = Store();
    std::string error;
    Record r = Row("6f9d3c1e-0000-4000-8000-0000000000a1", "UNIT-A");
    ASSERT_TRUE(store->Insert(r, error)) << error;
    PushResult pushed = PushPending(*store, bench);
    EXPECT_TRUE(pushed.ok) << pushed.error;
    RecordEnd end;
    end.outcome = RecordOutcome::Written;
    ASSERT_TRUE(store->Close(r.id, r.startedMs + 1000, 1.0, end, error));
    pushed = PushPending(*store, bench);
    EXPECT_TRUE(pushed.ok && pushed.sent == 1) << pushed.error;
    EXPECT_EQ(Sql(db, "SELECT outcome FROM tessaro_update_records"), std::vector<std::string>{"written"});
    // An open row on the server from a bench that never came back.
    Sql(db, "INSERT INTO tessaro_update_records SELECT gen_random_uuid(), now() - interval '2 hours', NULL,"
            " 'gone-bench', user_name, tool_version, image_version, cpu_id, 'UNIT-GONE', port, boot_version,"
            " generation, bios_before, bios_after, forced, NULL, status_code, status_text, blocks_written,"
            " seconds, 1 FROM tessaro_update_records");
    ASSERT_TRUE(store->Insert(Row("6f9d3c1e-0000-4000-8000-0000000000a2", "UNIT-B"), error));
    pushed = PushPending(*store, bench);
    EXPECT_TRUE(pushed.ok) << pushed.error;
    EXPECT_EQ(Sql(db, "SELECT outcome FROM tessaro_update_records WHERE serial = 'UNIT-GONE'"),
              std::vector<std::string>{"interrupted"});

    Client asBench(db);
    PQfinish(asBench.c);
    asBench.c = PQconnectdb(bench.c_str());
    for (const char* refused :
         {"DELETE FROM tessaro_update_records", "TRUNCATE tessaro_update_records", "DROP TABLE tessaro_update_records",
          "CREATE TABLE tessaro_other (x int)", "UPDATE tessaro_update_records SET serial = 'X'",
          "SELECT serial FROM tessaro_update_records"}) {
        const std::string said = asBench.Run(refused);
        EXPECT_TRUE(said.find("permission denied") != std::string::npos ||
                    said.find("must be owner") != std::string::npos)
            << refused << ": " << said;
    }

    // Where the table is missing, the role says so and makes nothing.
    Sql("postgres", "DROP DATABASE IF EXISTS " + db + "_empty");
    Sql("postgres", "CREATE DATABASE " + db + "_empty");
    pushed = PushPending(*store, Conn(db + "_empty", "bench_login"));
    EXPECT_FALSE(pushed.ok);
    EXPECT_NE(pushed.error.find("SQL file"), std::string::npos) << pushed.error;
}

// A server restarted in the middle of a run gets every row of it.
TEST_F(Server, ARestartMidRunLosesNothing)
{
    std::vector<std::string> ids;
    {
        StoreRecorder recorder(SenderSetup());
        ids.push_back(RecordOne(recorder, 1, RecordOutcome::Written));
        ASSERT_TRUE(Cluster("stop"));
        ids.push_back(RecordOne(recorder, 2, RecordOutcome::Failed));
        ASSERT_TRUE(Cluster("start"));
        ids.push_back(RecordOne(recorder, 3, RecordOutcome::Current));
    }
    EXPECT_EQ(Pending(), 0);
    const auto onServer = Sql(db, "SELECT id FROM tessaro_update_records");
    EXPECT_EQ(std::set<std::string>(onServer.begin(), onServer.end()), std::set<std::string>(ids.begin(), ids.end()));
}

// The command line with a frozen server: the result comes, the program ends within
// its send wait, and Ctrl-C while it sends ends it at once with the run's own code.
TEST_F(Server, TheCommandLineEndsPromptlyWithAFrozenServer)
{
    MakeTable();
    QTemporaryDir state;
    const auto start = [&](const char* wait) {
        auto p = std::make_unique<QProcess>();
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARO_DEMO_STATE"), state.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), state.path());
        env.insert(QStringLiteral("TESSARO_LOCK_DIR"), state.path());
        env.insert(QStringLiteral("TESSARO_HISTORY_FILE"), QString::fromStdString(file.string()));
        env.insert(QStringLiteral("TESSARO_HISTORY_SERVER"), QString::fromStdString(Conn(db)));
        env.insert(QStringLiteral("TESSARO_HISTORY_SEND_WAIT"), QString::fromLatin1(wait));
        env.remove(QStringLiteral("TESSARO_DEMO_FAULT"));
        p->setProcessEnvironment(env);
        p->start(QStringLiteral(TESSARO_TEST_CLI), {QStringLiteral("--demo"), QStringLiteral("--json"),
                                                    QStringLiteral("update"), QStringLiteral("--all")});
        EXPECT_TRUE(p->waitForStarted());
        return p;
    };
    // The moment the whole result is out.
    const auto result = [](QProcess& p) {
        QByteArray out;
        while (!out.trimmed().endsWith('}') && p.state() == QProcess::Running) {
            p.waitForReadyRead(100);
            out += p.readAllStandardOutput();
        }
        return std::chrono::steady_clock::now();
    };
    Frozen frozen(Postmaster());
    auto p = start("1");
    auto shown = result(*p);
    ASSERT_TRUE(p->waitForFinished(10000));
    EXPECT_LT(SecondsSince(shown), 1.0 + 1.0) << "the send wait is 1 s";
    EXPECT_EQ(p->exitCode(), 0) << p->readAllStandardError().toStdString();

    p = start("60");
    shown = result(*p);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(p->state(), QProcess::Running) << "it waits on the server";
    ::kill(pid_t(p->processId()), SIGINT);
    ASSERT_TRUE(p->waitForFinished(5000));
    EXPECT_LT(SecondsSince(shown), 1.0);
    EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p->exitCode(), 0) << "the units' own code, not 130";
    frozen.Thaw();
    EXPECT_GE(Pending(), 2) << "both runs' rows wait in the history file";
}

// An open row whose owner this host cannot check (another host's) is sent as
// interrupted once older than the stated age; a younger one, or one of this
// host's live processes, goes as it is.
TEST_F(Server, StaleOpenRowsOfOtherHostsAreSentInterrupted)
{
    auto store = Store();
    std::string error;
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const struct {
        const char* serial;
        const char* host; // empty: this host
        std::int64_t ageS;
        const char* sent;
    } cases[] = {
        {"OLD-OTHER", "bench-gone", 2 * 3600, "interrupted"},
        {"YOUNG-OTHER", "bench-gone", 60, "open"},
        {"OLD-HERE", "", 2 * 3600, "open"}, // owned by this live process
    };
    int n = 0;
    for (const auto& c : cases) {
        Record r = Row("6f9d3c1e-0000-4000-8000-0000000000c" + std::to_string(++n), c.serial);
        r.host = *c.host ? c.host : HostName();
        r.startedMs = now - c.ageS * 1000;
        ASSERT_TRUE(store->Insert(r, error)) << error;
    }
    const PushResult pushed = PushPending(*store, Conn(db));
    ASSERT_TRUE(pushed.ok) << pushed.error;
    for (const auto& c : cases)
        EXPECT_EQ(Sql(db, std::string("SELECT coalesce(outcome, 'open') FROM tessaro_update_records WHERE serial = '") +
                              c.serial + "'"),
                  std::vector<std::string>{c.sent})
            << c.serial;
}

// The text sent is UTF-8 whatever the session would take by default (the
// database's encoding, PGCLIENTENCODING): the server keeps what the bench wrote,
// or refuses a row it cannot hold, and never keeps it changed.
TEST_F(Server, TextArrivesAsWrittenWhateverTheSessionsDefaultEncoding)
{
    const struct {
        const char* encoding;  // of the database
        const char* clientEnv; // PGCLIENTENCODING, or null
        bool cjkKept;          // whether the database can hold "日本"
    } cases[] = {
        {"LATIN1", nullptr, false},
        {"UTF8", "LATIN1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding);
        const std::string name = db + (c.clientEnv ? "_client" : "_database");
        Sql("postgres", "DROP DATABASE IF EXISTS " + name);
        Sql("postgres", "CREATE DATABASE " + name + " ENCODING '" + c.encoding +
                            "' TEMPLATE template0 LC_COLLATE 'C' LC_CTYPE 'C'");
        std::filesystem::remove(file);
        auto store = Store();
        std::string error;
        const std::string latin = "\xC3\x9C"
                                  "n"
                                  "\xC3\xAF"
                                  "c"
                                  "\xC3\xB8"
                                  "d"
                                  "\xC3\xA9",
                          cjk = "\xE6\x97\xA5\xE6\x9C\xAC-7";
        ASSERT_TRUE(store->Insert(Row("6f9d3c1e-0000-4000-8000-0000000000e1", latin), error)) << error;
        ASSERT_TRUE(store->Insert(Row("6f9d3c1e-0000-4000-8000-0000000000e2", cjk), error)) << error;
        if (c.clientEnv)
            ::setenv("PGCLIENTENCODING", c.clientEnv, 1);
        const PushResult pushed = PushPending(*store, Conn(name));
        ::unsetenv("PGCLIENTENCODING");
        ASSERT_TRUE(pushed.ok) << pushed.error;
        Client reader(name);
        reader.Run("SET client_encoding = 'UTF8'");
        EXPECT_EQ(
            reader.Run("SELECT serial FROM tessaro_update_records WHERE id = '6f9d3c1e-0000-4000-8000-0000000000e1'"),
            latin);
        EXPECT_EQ(
            reader.Run("SELECT serial FROM tessaro_update_records WHERE id = '6f9d3c1e-0000-4000-8000-0000000000e2'"),
            c.cjkKept ? cjk : "");
        EXPECT_EQ(pushed.refused.size(), c.cjkKept ? 0u : 1u);
        EXPECT_EQ(pushed.sent, c.cjkKept ? 2 : 1);
    }
}

// A client key that needs a pass phrase the address does not give: the TLS layer
// would ask for it on the operator's terminal and wait there without end (in a
// run, from the sender thread, in the middle of the results).
TEST(ServerTls, AnEncryptedClientKeyNeverAsksOnTheTerminal)
{
    namespace fs = std::filesystem;
    QTemporaryDir dir;
    const std::string root = dir.path().toStdString();
    // libpq takes a key only when no one else may read it.
    const std::string key = root + "/bench.key";
    fs::copy_file(std::string(TESSARO_TEST_FIXTURES) + "/bench-encrypted.key", key);
    fs::permissions(key, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    // A server that agrees to TLS and then says nothing more.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    std::atomic<bool> stop{false};
    std::thread server([&] {
        std::vector<int> held;
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int c = ::accept(listener, nullptr, nullptr);
            char request[8];
            if (c >= 0 && ::recv(c, request, sizeof request, MSG_WAITALL) == 8)
                ::send(c, "S", 1, MSG_NOSIGNAL);
            held.push_back(c);
        }
        for (int c : held)
            ::close(c);
    });

    const std::string address = "host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) +
                                " dbname=x user=bench sslmode=require sslcert=" + TESSARO_TEST_FIXTURES +
                                "/bench.crt sslkey=" + key;
    std::vector<std::string> env = {"TESSARO_HISTORY_FILE=" + root + "/history.sqlite",
                                    "TESSARO_HISTORY_SERVER=" + address};
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("TESSARO_HISTORY_", 0) != 0)
            env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // On a terminal of its own, as an operator runs it.
    int terminal = -1;
    const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execle(TESSARO_TEST_CLI, "tessaro-update-cli", "history", "push", nullptr, envp.data());
        ::_exit(127);
    }
    std::string shown;
    int status = -1;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        pollfd p{terminal, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
            char buffer[256];
            const ssize_t n = ::read(terminal, buffer, sizeof buffer);
            if (n > 0)
                shown.append(buffer, std::size_t(n));
        }
        if (::waitpid(pid, &status, WNOHANG) == pid)
            break;
        if (SecondsSince(start) > 10) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
    }
    // What the program wrote just before it ended may still wait in the terminal.
    for (;;) {
        pollfd p{terminal, POLLIN, 0};
        char buffer[256];
        if (::poll(&p, 1, 100) <= 0)
            break;
        const ssize_t n = ::read(terminal, buffer, sizeof buffer);
        if (n <= 0)
            break;
        shown.append(buffer, std::size_t(n));
    }
    stop = true;
    server.join();
    ::close(listener);
    ::close(terminal);
    EXPECT_EQ(shown.find("pass phrase"), std::string::npos) << shown;
    ASSERT_TRUE(WIFEXITED(status)) << "still waiting after 10 s: " << shown;
    EXPECT_EQ(WEXITSTATUS(status), 6) << shown;
    EXPECT_NE(shown.find("private key"), std::string::npos) << shown;
}

} // namespace
} // namespace tessaro::records
