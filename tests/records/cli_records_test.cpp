// Records as the command line keeps them: every front end and outcome on the demo
// devices, kill -9 in the middle of a write, a record
// that cannot be written, and the history command's own output.
#include "records/history_store.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <csignal>

namespace tessaro {
namespace {

namespace fs = std::filesystem;

struct Finished {
    int code = -1;
    QString out, err;
};

struct CliRecords : ::testing::Test {
    QTemporaryDir state, runtime;
    QString historyFile; // empty: the demo runs' own file in the state folder

    QProcessEnvironment Environment(const QString& fault = {}) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARO_DEMO_STATE"), state.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.insert(QStringLiteral("TESSARO_LOCK_DIR"), runtime.path());
        env.remove(QStringLiteral("TESSARO_HISTORY_SERVER"));
        env.remove(QStringLiteral("TESSARO_HISTORY_REQUIRED"));
        if (!historyFile.isEmpty())
            env.insert(QStringLiteral("TESSARO_HISTORY_FILE"), historyFile);
        if (fault.isEmpty())
            env.remove(QStringLiteral("TESSARO_DEMO_FAULT"));
        else
            env.insert(QStringLiteral("TESSARO_DEMO_FAULT"), fault);
        return env;
    }

    std::unique_ptr<QProcess> Start(const QStringList& args, const QProcessEnvironment& env)
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        p->start(QStringLiteral(TESSARO_TEST_CLI), args);
        EXPECT_TRUE(p->waitForStarted());
        return p;
    }

    static Finished Wait(QProcess& p)
    {
        Finished r;
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
            return r;
        r.code = p.exitCode();
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    Finished Cli(const QStringList& args, const QString& fault = {})
    {
        auto p = Start(args, Environment(fault));
        return Wait(*p);
    }

    // Reads standard error until `text` shows up.
    static bool WaitForErr(QProcess& p, const QString& text, QByteArray& seen)
    {
        for (int i = 0; i < 300 && !seen.contains(text.toUtf8()); ++i) {
            p.waitForReadyRead(100);
            seen += p.readAllStandardError();
        }
        return seen.contains(text.toUtf8());
    }

    QJsonArray History(const QStringList& extra = {})
    {
        const Finished r = Cli(
            QStringList{QStringLiteral("--demo"), QStringLiteral("history"), QStringLiteral("--json")} + extra);
        EXPECT_EQ(r.code, 0) << r.err.toStdString();
        return QJsonDocument::fromJson(r.out.toUtf8()).object().value(QStringLiteral("records")).toArray();
    }
};

QStringList Args(std::initializer_list<const char*> args)
{
    QStringList list;
    for (const char* a : args)
        list << QString::fromUtf8(a);
    return list;
}

QString S(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toString();
}

TEST_F(CliRecords, EachOutcomeOfUpdateLeavesOneRowWithItsFields)
{
    // written
    Finished r = Cli(Args({"--demo", "update", "--serial", "TESSARO-DEMO-0001"}));
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // current
    r = Cli(Args({"--demo", "update", "--serial", "TESSARO-DEMO-0002"}));
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    // failed: the fifth Write Flash is refused, even when forced
    r = Cli(Args({"--demo", "update", "--serial", "TESSARO-DEMO-0002", "--force"}), QStringLiteral("write-refused"));
    ASSERT_EQ(r.code, 4);

    const QJsonArray rows = History();
    ASSERT_EQ(rows.size(), 3);
    const QJsonObject failed = rows[0].toObject(), current = rows[1].toObject(), written = rows[2].toObject();

    EXPECT_EQ(S(written, "outcome"), "written");
    EXPECT_EQ(S(written, "serial"), "TESSARO-DEMO-0001");
    EXPECT_EQ(S(written, "biosBefore"), "v1.2");
    EXPECT_EQ(S(written, "biosAfter"), "v1.3");
    EXPECT_EQ(S(written, "imageVersion"), "v1.3");
    EXPECT_EQ(S(written, "bootLoader"), "v2.1");
    EXPECT_EQ(written.value("generation").toInt(), 10);
    EXPECT_EQ(written.value("blocksWritten").toInt(), 39);
    EXPECT_FALSE(written.value("forced").toBool());
    EXPECT_TRUE(written.value("statusCode").isNull());
    EXPECT_EQ(S(written, "cpuId").size(), 24);
    EXPECT_GT(written.value("seconds").toDouble(), 0.0);
    EXPECT_FALSE(S(written, "toolVersion").isEmpty());
    EXPECT_FALSE(S(written, "host").isEmpty());
    EXPECT_FALSE(S(written, "user").isEmpty());
    EXPECT_TRUE(S(written, "started").endsWith('Z'));
    EXPECT_LT(S(written, "started"), S(written, "ended"));
    EXPECT_EQ(QUuid::fromString(S(written, "id")).isNull(), false);

    EXPECT_EQ(S(current, "outcome"), "current");
    EXPECT_EQ(current.value("blocksWritten").toInt(), 0);
    EXPECT_EQ(S(current, "biosBefore"), "v1.3");
    EXPECT_EQ(S(current, "biosAfter"), "");
    EXPECT_NE(S(current, "cpuId"), S(written, "cpuId")) << "each unit is its chip";

    EXPECT_EQ(S(failed, "outcome"), "failed");
    EXPECT_TRUE(failed.value("forced").toBool());
    EXPECT_EQ(failed.value("statusCode").toInt(), 0x80C3);
    EXPECT_EQ(S(failed, "statusText"), "Error writing Flash\r\n0x80C3 (Wrong Crypt Code)");
    EXPECT_EQ(failed.value("blocksWritten").toInt(), 5);
    EXPECT_EQ(S(failed, "cpuId"), S(current, "cpuId"));

    // Listing and identifying is no attempt.
    r = Cli(Args({"--demo", "list", "--identify"}));
    EXPECT_EQ(History().size(), 3);

    // Filters; the text form names each record.
    EXPECT_EQ(History(Args({"--outcome", "failed"})).size(), 1);
    EXPECT_EQ(History(Args({"--serial", "TESSARO-DEMO-0002", "--limit", "1"}))[0].toObject().value("outcome"),
              "failed");
    EXPECT_EQ(History(Args({"--cpu-id", S(written, "cpuId").toLower().toUtf8().constData()})).size(), 1);
    EXPECT_EQ(History(Args({"--since", "2999-01-01"})).size(), 0);
    r = Cli(Args({"--demo", "history"}));
    EXPECT_EQ(r.out.count('\n'), 3);
    EXPECT_TRUE(r.out.contains(S(written, "id")));
}

TEST_F(CliRecords, StoppedInUseAndKilledRuns)
{
    // in use: a second update of a unit that another one is writing
    auto first = Start(Args({"--demo", "update", "--serial", "TESSARO-DEMO-0001"}), Environment());
    QByteArray seen;
    ASSERT_TRUE(WaitForErr(*first, QStringLiteral("block 3/"), seen)) << seen.toStdString();
    // No wait for the other to let go: the first must still be writing when it is stopped.
    QProcessEnvironment noWait = Environment();
    noWait.insert(QStringLiteral("TESSARO_LOCK_WAIT_MS"), QStringLiteral("0"));
    const Finished second = Wait(*Start(Args({"--demo", "update", "--serial", "TESSARO-DEMO-0001"}), noWait));
    EXPECT_EQ(second.code, 4);
    // stopped: Ctrl-C at a block boundary
    ::kill(pid_t(first->processId()), SIGINT);
    EXPECT_EQ(Wait(*first).code, 130);

    // interrupted: kill -9 in the middle of the write leaves the row open
    auto killed = Start(Args({"--demo", "update", "--serial", "TESSARO-DEMO-0001"}), Environment());
    seen.clear();
    ASSERT_TRUE(WaitForErr(*killed, QStringLiteral("block 5/"), seen)) << seen.toStdString();
    ::kill(pid_t(killed->processId()), SIGKILL);
    killed->waitForFinished(10000);

    const QJsonArray rows = History();
    ASSERT_EQ(rows.size(), 3);
    const QJsonObject interrupted = rows[0].toObject();
    EXPECT_EQ(S(interrupted, "outcome"), "interrupted");
    EXPECT_TRUE(interrupted.value("ended").isNull());
    EXPECT_EQ(S(interrupted, "biosBefore"), "v1.2");
    EXPECT_EQ(S(interrupted, "cpuId").size(), 24);
    QStringList outcomes;
    for (const auto& row : rows)
        outcomes << S(row.toObject(), "outcome");
    outcomes.sort();
    EXPECT_EQ(outcomes, Args({"in use", "interrupted", "stopped"}));
    for (const auto& row : rows)
        if (S(row.toObject(), "outcome") == "in use") {
            EXPECT_EQ(S(row.toObject(), "serial"), "TESSARO-DEMO-0001");
            EXPECT_FALSE(S(row.toObject(), "ended").isEmpty());
        }
    EXPECT_EQ(History(Args({"--outcome", "in-use"})).size(), 1);
}

TEST_F(CliRecords, UpdateAllAndWatchRecordEachUnitOnce)
{
    Finished r = Cli(Args({"--demo", "update", "--all"}));
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    QJsonArray rows = History();
    ASSERT_EQ(rows.size(), 2);
    QStringList seen;
    for (const auto& row : rows) {
        seen << S(row.toObject(), "serial") + QLatin1Char(' ') + S(row.toObject(), "outcome");
        EXPECT_EQ(S(row.toObject(), "usbSerial"), S(row.toObject(), "serial")) << "each unit's own USB string";
    }
    seen.sort();
    EXPECT_EQ(seen, Args({"TESSARO-DEMO-0001 written", "TESSARO-DEMO-0002 current"}));

    auto watch = Start(Args({"--demo", "watch", "--force", "--json"}), Environment());
    QByteArray out;
    for (int i = 0; i < 300 && out.count('\n') < 2; ++i) {
        watch->waitForReadyRead(100);
        out += watch->readAllStandardOutput();
    }
    ::kill(pid_t(watch->processId()), SIGTERM);
    EXPECT_EQ(Wait(*watch).code, 0);
    rows = History();
    ASSERT_EQ(rows.size(), 4) << "one row per unit written, none for a unit coming back";
    EXPECT_EQ(S(rows[0].toObject(), "outcome"), "written");
    EXPECT_TRUE(rows[0].toObject().value("forced").toBool());
    EXPECT_EQ(S(rows[1].toObject(), "outcome"), "written");
}

TEST_F(CliRecords, ARecordThatCannotBeWrittenWarnsOrWithRequiredRefusesTheWrite)
{
    // A history file from a newer version: refused, never altered.
    historyFile = state.path() + QStringLiteral("/newer.sqlite");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(historyFile.toUtf8().constData(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version = 9;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    Finished r = Cli(Args({"--demo", "update", "--serial", "TESSARO-DEMO-0001", "--history-required", "--json"}));
    EXPECT_EQ(r.code, 6) << r.err.toStdString();
    const QJsonObject doc = QJsonDocument::fromJson(r.out.toUtf8()).object();
    EXPECT_EQ(doc.value("blocksWritten").toInt(), 0);
    EXPECT_EQ(doc.value("exitCode").toInt(), 6);
    EXPECT_TRUE(r.err.contains(QStringLiteral("newer version"))) << r.err.toStdString();

    // The same for many units: the document's exit code is the process's.
    r = Cli(Args({"--demo", "update", "--all", "--history-required", "--json"}));
    EXPECT_EQ(r.code, 6) << r.err.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(r.out.toUtf8()).object().value("exitCode").toInt(), 6) << r.out.toStdString();

    // A current unit needs no write, so no record stands in its way.
    r = Cli(Args({"--demo", "update", "--serial", "TESSARO-DEMO-0002", "--history-required"}));
    EXPECT_EQ(r.code, 0) << r.err.toStdString();

    // Without --history-required the write goes ahead, with a warning.
    r = Cli(Args({"--demo", "update", "--serial", "TESSARO-DEMO-0001"}));
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.err.contains(QStringLiteral("warning: the update's record could not be written")))
        << r.err.toStdString();

    r = Cli(Args({"--demo", "history"}));
    EXPECT_EQ(r.code, 6);
    EXPECT_TRUE(r.err.contains(QStringLiteral("newer version of tessaro-update"))) << r.err.toStdString();
}

TEST_F(CliRecords, HistoryShowsNastySerialsEscapedAndExportsThemExactly)
{
    historyFile = state.path() + QStringLiteral("/nasty.sqlite");
    const std::string nasty = "SN,\"7\"\r\nline2\x1b[31m\ttab";
    {
        std::string error;
        auto store = records::HistoryStore::Open(historyFile.toStdString(), error);
        ASSERT_TRUE(store) << error;
        records::Record r;
        r.id = "6f1c1d0e-0000-4000-8000-000000000001";
        r.startedMs = 1765886400123;
        r.serial = nasty;
        r.host = records::HostName();
        ASSERT_TRUE(store->Insert(r, error)) << error;
        RecordEnd end;
        end.outcome = RecordOutcome::Written;
        ASSERT_TRUE(store->Close(r.id, 1765886401123, 1.0, end, error)) << error;
        ASSERT_TRUE(store->MarkIdentityConflict(r.id, error)) << error;
    }
    Finished r = Cli(Args({"--demo", "history"}));
    ASSERT_EQ(r.code, 0);
    EXPECT_TRUE(r.out.contains(QStringLiteral("SN,\"7\"\\x0D\\x0Aline2\\x1B[31m\\x09tab"))) << r.out.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("  identity conflict  "))) << r.out.toStdString();
    EXPECT_EQ(r.out.count('\n'), 1);

    // --serial finds the exact text; the CSV gives it back byte for byte.
    auto p = Start(QStringList{QStringLiteral("--demo"), QStringLiteral("history"), QStringLiteral("--csv"),
                               QStringLiteral("--serial"), QString::fromStdString(nasty)},
                   Environment());
    r = Wait(*p);
    ASSERT_EQ(r.code, 0) << r.err.toStdString();
    const std::string csv = r.out.toStdString();
    EXPECT_EQ(csv.rfind("id,started,ended,host,", 0), 0u);
    EXPECT_NE(csv.find("\"SN,\"\"7\"\"\r\nline2\x1b[31m\ttab\""), std::string::npos) << csv;
    EXPECT_NE(csv.find("2025-12-16T12:00:00.123Z"), std::string::npos) << csv;
    EXPECT_NE(csv.find(",yes\r\n", csv.find("\r\n") + 2), std::string::npos) << "its identity conflict: " << csv;
}

TEST_F(CliRecords, HistoryStreamsEveryRowAndFindsTheExactUsbSerial)
{
    historyFile = state.path() + QStringLiteral("/many.sqlite");
    constexpr int kRows = 20000;
    {
        std::string error;
        auto store = records::HistoryStore::Open(historyFile.toStdString(), error);
        ASSERT_TRUE(store) << error;
        ASSERT_TRUE(store->Begin(error)) << error;
        for (int i = 0; i < kRows; ++i) {
            records::Record r;
            r.id = "row-" + std::to_string(i);
            r.startedMs = 1765886400000 + i;
            r.host = "another-bench"; // old and open: shown interrupted
            r.serial = i == kRows - 1 ? "\xc3\x9cn\xc3\xaf-??" : "SN-" + std::to_string(i);
            r.usbSerial = i == kRows - 1 ? "\xc3\x9cn\xc3\xaf-\xe6\x97\xa5\xe6\x9c\xac" : "";
            ASSERT_TRUE(store->Insert(r, error)) << error;
        }
        ASSERT_TRUE(store->Commit(error)) << error;
    }
    const QJsonArray all = History();
    ASSERT_EQ(all.size(), kRows);
    EXPECT_EQ(S(all[0].toObject(), "id"), "row-19999");
    EXPECT_EQ(S(all[kRows - 1].toObject(), "id"), "row-0");
    EXPECT_EQ(S(all[kRows - 1].toObject(), "outcome"), "interrupted");

    // The exact USB serial finds its row, and shows beside the 8-bit text.
    const QString exact = QString::fromUtf8("\xc3\x9cn\xc3\xaf-\xe6\x97\xa5\xe6\x9c\xac");
    const QJsonArray found = History({QStringLiteral("--serial"), exact});
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].toObject().value("usbSerial").toString(), exact);
    EXPECT_EQ(History({QStringLiteral("--serial"), QString::fromUtf8("\xc3\x9cn\xc3\xaf-??")}).size(), 1);
    const Finished text = Cli(
        {QStringLiteral("--demo"), QStringLiteral("history"), QStringLiteral("--limit"), QStringLiteral("1")});
    EXPECT_TRUE(text.out.contains(QStringLiteral("USB ") + exact)) << text.out.toStdString();

    // A reader that stops after two lines ends the command.
    auto p = Start(Args({"--demo", "history", "--csv"}), Environment());
    QByteArray head;
    while (head.count('\n') < 2 && p->waitForReadyRead(5000))
        head += p->readAllStandardOutput();
    EXPECT_TRUE(head.startsWith("id,started,")) << head.toStdString();
    p->closeReadChannel(QProcess::StandardOutput);
    EXPECT_TRUE(p->waitForFinished(10000));
}

TEST_F(CliRecords, UsageOfTheHistoryOptions)
{
    const struct {
        QStringList args;
        int code;
        const char* says;
    } cases[] = {
        {Args({"history", "--json", "--csv"}), 2, "cannot be used together"},
        {Args({"history", "--outcome", "great"}), 2, "--outcome takes"},
        {Args({"history", "--limit", "0"}), 2, "--limit needs"},
        {Args({"history", "--since", "yesterday"}), 2, "--since needs"},
        {Args({"history", "--since", "2027-01-01xyz"}), 2, "--since needs"},
        {Args({"history", "--since", "2027-01-01T08:00:00+0100x"}), 2, "--since needs"},
        {Args({"history", "--raw"}), 2, "--raw goes with --csv"},
        {Args({"history", "--since", "2027-01-01T08:00:00+01:00", "--csv", "--raw"}), 0, ""},
        {Args({"history", "push", "--serial", "X"}), 2, "does not belong"},
        {Args({"list", "--history-required"}), 2, "does not belong"},
        {Args({"update", "--history-server", "postgresql://bench:s3cret@localhost/records"}), 2,
         "must not carry a password"},
        {Args({"history", "push"}), 6, "no history server"},
    };
    for (const auto& c : cases) {
        const Finished r = Cli(QStringList{QStringLiteral("--demo")} + c.args);
        EXPECT_EQ(r.code, c.code) << c.args.join(' ').toStdString();
        EXPECT_TRUE(r.err.contains(QLatin1String(c.says))) << r.err.toStdString();
        EXPECT_FALSE(r.err.contains(QLatin1String("s3cret")));
    }
}

} // namespace
} // namespace tessaro
