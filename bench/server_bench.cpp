// The factory server as a hazard: how long a frozen server holds the end of a
// command-line run (against the same run with no server), and a push of a backlog
// with one row the server refuses (against the same backlog without it).
#include "bench.h"

#include "records/history_store.h"
#include "records/server_push.h"

#include <QProcess>
#include <QTemporaryDir>

#include <csignal>
#include <fstream>

#include <unistd.h>

namespace tessaro::bench {
namespace {
namespace fs = std::filesystem;

// Start, stop, process id and connection all derive from the one directory, which carries this
// process's id. There is no destructor that stops the server: whoever runs "start" must also run
// "remove".
struct Cluster {
    std::string dir = "/tmp/tessaro-bench-srv-" + std::to_string(::getpid());
    bool Run(const char* what) const
    {
        return QProcess::execute(QStringLiteral("bash"), {QStringLiteral(TESSARO_BENCH_PG_SCRIPT),
                                                          QString::fromUtf8(what), QString::fromStdString(dir)}) == 0;
    }
    pid_t Postmaster() const
    {
        // PostgreSQL writes the process id of its postmaster on the first line of this file, so
        // reading one number is enough.
        std::ifstream in(dir + "/data/postmaster.pid");
        long pid = 0;
        in >> pid;
        return pid_t(pid);
    }
    std::string Conn() const { return "host=" + dir + " user=postgres dbname=postgres"; }
};

// One `--demo --json update --all`: milliseconds from the whole result on standard
// output to the process's end; negative when it failed.
double ResultToExitMs(const QString& state, const std::string& server)
{
    // Each call runs a new process. The state, runtime and lock directories all point to `state`,
    // so the run does not touch those of a real installation.
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TESSARO_DEMO_STATE"), state);
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), state);
    env.insert(QStringLiteral("TESSARO_LOCK_DIR"), state);
    // Variables inherited from the caller could inject a fault or change how long the program
    // waits for the server, so both are dropped and the program's own default wait is what gets
    // measured.
    env.remove(QStringLiteral("TESSARO_DEMO_FAULT"));
    env.remove(QStringLiteral("TESSARO_HISTORY_SEND_WAIT"));
    if (server.empty())
        env.remove(QStringLiteral("TESSARO_HISTORY_SERVER"));
    else
        env.insert(QStringLiteral("TESSARO_HISTORY_SERVER"), QString::fromStdString(server));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TESSARO_BENCH_CLI),
            {QStringLiteral("--demo"), QStringLiteral("--json"), QStringLiteral("update"), QStringLiteral("--all")});
    if (!p.waitForStarted())
        return -1;
    QByteArray out;
    // The JSON result counts as complete once the output, without trailing blanks, ends in a
    // closing brace. The loop also ends when the process does, so a run that fails without a
    // result does not hang here.
    while (!out.trimmed().endsWith('}') && p.state() == QProcess::Running) {
        p.waitForReadyRead(5);
        out += p.readAllStandardOutput();
    }
    const double shown = WallMs();
    if (!p.waitForFinished(120000))
        return -1;
    const double ms = WallMs() - shown;
    return p.exitCode() == 0 ? ms : -1;
}

bool ExitWithFrozenServer(const Cluster& cluster, int runs)
{
    QTemporaryDir state;
    std::vector<double> none, frozen;
    for (int i = 0; i < runs; ++i) {
        // Each pass takes one run of either kind, so changes in load affect both. SIGSTOP freezes
        // the postmaster but leaves its socket open: a client is not refused, it waits for an
        // answer that does not come. SIGCONT wakes it again for the later push and for the
        // removal.
        none.push_back(ResultToExitMs(state.path(), {}));
        ::kill(cluster.Postmaster(), SIGSTOP);
        frozen.push_back(ResultToExitMs(state.path(), cluster.Conn()));
        ::kill(cluster.Postmaster(), SIGCONT);
    }
    // A failed run is -1, which would pull the median down and look like a very quick exit, so
    // such values are ruled out before any figure is printed.
    for (double v : none)
        if (v < 0)
            return false;
    for (double v : frozen)
        if (v < 0)
            return false;
    Note("tessaro-update-cli --demo --json update --all, from the whole result on standard output to the "
         "process's end; server: PostgreSQL on a Unix socket with its postmaster stopped (SIGSTOP), send wait 2 s; " +
         std::to_string(runs) + " runs each, taken in turns");
    Figure("result to exit, no server (reference), median", Median(none), "ms");
    const double median = Median(frozen), worst = *std::max_element(frozen.begin(), frozen.end());
    Figure("result to exit, frozen server, median", median, "ms", "<= 2000 ms", median <= 2000);
    Figure("result to exit, frozen server, worst", worst, "ms", "<= 2000 ms", worst <= 2000);
    return median <= 2000 && worst <= 2000;
}

bool PushWithPoisonRow(const Cluster& cluster, const fs::path& dir, int rows, bool& met)
{
    // Builds one backlog and returns its open store, or an empty one if the file could not be
    // opened; the caller checks for that.
    const auto fill = [&](const fs::path& file, bool poison) {
        std::string error;
        auto store = records::HistoryStore::Open(file, error);
        for (int i = 0; store && i < rows; ++i) {
            records::Record r;
            char id[40];
            // Both backlogs go to the same server, so their ids must not clash: row 1 starts with
            // 00000001 in the clean one and 10000001 in the poisoned one.
            std::snprintf(id, sizeof id, "%08x-2222-4000-8000-%012x", unsigned(i) + (poison ? 0x10000000u : 0u),
                          unsigned(i));
            r.id = id;
            r.startedMs = 1700000000000LL + i;
            // The bad row sits in the middle, with good rows before and after it. Its time still
            // fits in a signed 64-bit integer, so the local file can hold it and only the server
            // objects.
            if (poison && i == rows / 2)
                r.startedMs = 9000000000000000000LL; // past any timestamp the server takes
            r.host = records::HostName();
            r.serial = "BENCH-" + std::to_string(i);
            r.cpuId = "2B0031001151343338343036";
            store->Insert(r, error);
        }
        return store;
    };
    auto clean = fill(dir / "clean.sqlite", false);
    auto poisoned = fill(dir / "poisoned.sqlite", true);
    if (!clean || !poisoned)
        return false;
    double t = WallMs();
    const auto reference = records::PushPending(*clean, cluster.Conn());
    const double referenceMs = WallMs() - t;
    t = WallMs();
    const auto pushed = records::PushPending(*poisoned, cluster.Conn());
    const double ms = WallMs() - t;
    // A refused row does not make a push fail: it is listed in `refused` while `ok` stays true, so
    // a false `ok` here is a real error.
    if (!reference.ok || !pushed.ok) {
        std::printf("  push: %s%s\n", reference.error.c_str(), pushed.error.c_str());
        return false;
    }
    Note("records::PushPending of " + std::to_string(rows) +
         " rows to PostgreSQL on a Unix socket (fsync off), batches of 1000; the poisoned backlog holds one row "
         "whose time the server refuses");
    Figure("push, no poison row (reference)", referenceMs, "ms");
    Figure("rows sent with one poison row", double(pushed.sent), "rows");
    Figure("rows set aside", double(pushed.refused.size()), "rows", "1", pushed.refused.size() == 1);
    // With 10,000 rows, exactly 9,999 must be sent and one set aside, all within five seconds.
    met = pushed.refused.size() == 1 && pushed.sent == rows - 1 && ms < 5000;
    Figure("push with one poison row", ms, "ms", "< 5000 ms, all others sent", met);
    return true;
}

} // namespace

bool ServerFigures(const Options& options)
{
    Cluster cluster;
    if (!cluster.Run("start")) {
        Note("no PostgreSQL server could be started here: not measured");
        NotMeasured("server: exit after the last result with a frozen server");
        NotMeasured("server: push of 10,000 rows with one poison row");
        return true;
    }
    QTemporaryDir dir;
    // A missed exit target does not stop the push from being measured, and the server is removed
    // after both whatever their results.
    const bool exitMet = ExitWithFrozenServer(cluster, options.quick ? 1 : 5);
    bool pushMet = false;
    const bool pushed = PushWithPoisonRow(cluster, dir.path().toStdString(), options.quick ? 1000 : 10000, pushMet);
    cluster.Run("remove");
    return exitMet && pushed && pushMet;
}

} // namespace tessaro::bench
