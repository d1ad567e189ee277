// Records of update attempts: what keeping them adds to an update, how fast the
// history answers by serial over a million rows, what a row costs on disk, and how
// fast pending rows reach a local PostgreSQL server.
#include "bench.h"
#include "support/recording_view.h"

#include "device/com_hid.h"
#include "records/history_store.h"
#include "records/server_push.h"
#include "records/store_recorder.h"
#include "sim/sim_backend.h"
#include "sim/tessaro_model.h"
#include "support/fake_clock.h"
#include "support/sim_rig.h"
#include "update/bios_updater.h"
#include "update/image_resource.h"

#include <QProcess>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <vector>

#include <unistd.h>

namespace tessaro::bench {
namespace {

namespace fs = std::filesystem;

// Fills the history file with `rows` closed rows over rows/10 serials, as many
// benches would over years, in one transaction (the recorder writes one by one).
bool Fill(const fs::path& file, int rows)
{
    // Opened for its side effect: the store sets up the records table that the raw INSERT below
    // relies on. The returned store is dropped at once, before the second connection opens.
    std::string error;
    if (!records::HistoryStore::Open(file, error)) {
        std::printf("  %s\n", error.c_str());
        return false;
    }
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // Without the explicit transaction SQLite would commit after each row, and filling a million
    // rows would take far longer.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    // Prepared once and reused for all rows. Seven values vary; the rest are constants, and ?2
    // serves twice so that each record ends 3 seconds after it starts.
    sqlite3_prepare_v2(db,
                       "INSERT INTO records (id, started_ms, ended_ms, host, user_name, tool_version, image_version,"
                       " cpu_id, serial, port, boot_version, generation, bios_before, bios_after, forced, outcome,"
                       " status_code, status_text, blocks_written, seconds, owner_pid, owner_start, owner_boot,"
                       " revision, sent_revision) VALUES (?1, ?2, ?2 + 3000, 'bench-host-07', 'operator', '1.0.0',"
                       " 'v1.3', ?3, ?4, '1-2.3', 'v2.1', 10, 'v1.2', 'v1.3', 0, ?5, ?6, ?7, 39, 3.1, 1, 1,"
                       " 'boot', 2, 2)",
                       -1, &s, nullptr);
    char id[40], cpu[32], serial[32];
    for (int i = 0; i < rows; ++i) {
        // The first group is the row number, which alone keeps the ids unique. The last group
        // multiplies it, wrapping at 32 bits, so that it does not simply count upward. The result
        // is 36 characters and fits the buffer with its terminator.
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", unsigned(i), unsigned(i) * 2654435761u);
        // Row number modulo rows / 10 gives each serial, and its cpu_id, exactly ten rows spread
        // across the table. With 1,000,000 rows, serial 42 is on rows 42, 100042 and so on up to
        // 900042. rows must be at least 10, or the divisor is zero.
        std::snprintf(cpu, sizeof cpu, "2B00310011513433%08X", unsigned(i % (rows / 10)));
        std::snprintf(serial, sizeof serial, "BENCH-%07d", i % (rows / 10));
        // One row in fifty is a failure with its longer status text, so the size per row reflects
        // a mixture.
        const bool failed = i % 50 == 0;
        // SQLITE_TRANSIENT makes SQLite copy the text, needed because these buffers are
        // overwritten for the next row. The literals bound below live for the whole program and
        // can be SQLITE_STATIC.
        sqlite3_bind_text(s, 1, id, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 2, 1700000000000LL + std::int64_t(i) * 60000);
        sqlite3_bind_text(s, 3, cpu, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 4, serial, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 5, failed ? "failed" : "written", -1, SQLITE_STATIC);
        sqlite3_bind_int(s, 6, failed ? 0x80C3 : -1);
        sqlite3_bind_text(s, 7, failed ? "Error writing Flash\r\n0x80C3 (Wrong Crypt Code)" : "", -1, SQLITE_STATIC);
        if (sqlite3_step(s) != SQLITE_DONE) {
            std::printf("  fill: %s\n", sqlite3_errmsg(db));
            return false;
        }
        // Makes the statement ready to run again; the next pass replaces all seven bindings.
        sqlite3_reset(s);
    }
    // Comes before sqlite3_close, which refuses to close a connection that still has an open
    // statement.
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // Moves the write-ahead log into the main file and empties it. QueryAndSize divides the size
    // of that main file alone by the row count, so rows left in the log would be missed.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return true;
}

// One whole update on a simulated device with a fake clock: the host's own work,
// so that what the records add is not lost in the procedure's mandated sleeps.
bool RecordingCost(const fs::path& dir, bool quick, bool& met)
{
    // The return value says whether the measurement worked at all; whether the target was reached
    // goes out through met. QueryAndSize and Push keep to the same split.
    auto loaded = LoadEmbeddedImage();
    if (!loaded)
        return false;
    LoadedImage image = *loaded.image;
    test::FakeClock clock;
    auto backend = std::make_shared<sim::SimBackend>();
    sim::TessaroConfig config;
    config.firmware = test::OldFirmware();
    backend->Attach(test::TessaroAttributes(u"BENCH"), std::make_shared<sim::TessaroModel>(std::move(config)));
    TComHid link(backend, clock, nullptr);
    // Lets the link list the simulated device, for at most 50 rounds.
    for (int i = 0; i < 50 && link.Devices.empty(); ++i)
        test::Pump();
    QuietView view;
    // After the first update the device already holds this image; forcing makes every later run
    // write it again.
    view.force = true;
    BiosUpdater updater(image, view, clock, nullptr);
    updater.SetLink(&link);

    records::RecorderSetup setup;
    setup.file = dir / "cost.sqlite";
    records::StoreRecorder recorder(setup);
    const int runs = quick ? 20 : 200;
    std::vector<double> without, with;
    // Also takes the device from the old firmware to the current one, so that all timed runs start
    // from the same contents.
    test::UpdateEntry(updater, 0); // warm-up
    for (int i = 0; i < runs; ++i) {
        // Alternating, so that load changes hit both alike.
        updater.SetRecorder(nullptr);
        double t = WallMs();
        test::UpdateEntry(updater, 0);
        without.push_back(WallMs() - t);
        updater.SetRecorder(&recorder);
        t = WallMs();
        const auto r = test::UpdateEntry(updater, 0);
        with.push_back(WallMs() - t);
        // An empty id means that no record was made, and the run would then pass for a free
        // recording.
        if (r.recordId.empty())
            return false;
    }
    // With medians of 12 ms and 9 ms, recording adds 3 ms.
    const double added = Median(with) - Median(without);
    std::sort(with.begin(), with.end());
    Note(std::to_string(runs) + " forced updates each way (BiosUpdater::ButStartClick, 39 blocks, fake clock, "
                                "history file on " + dir.string() + ")");
    Figure("update without a recorder (reference), median", Median(without), "ms");
    Figure("update with StoreRecorder, median", Median(with), "ms");
    // For 200 runs this is index 190 of the sorted times; for the 20 of a quick run it is index
    // 19, the slowest.
    Figure("update with StoreRecorder, 95th percentile", with[with.size() * 95 / 100], "ms");
    met = added <= 5;
    Figure("added by recording (open + close), median", added, "ms", "<= 5 ms", met);
    return true;
}

// Fills a large history file once and takes three things from it: the query time inside this
// process, the time of the whole command, and the bytes per row.
bool QueryAndSize(const fs::path& dir, bool quick, bool& met)
{
    const int rows = quick ? 100000 : 1000000;
    const fs::path file = dir / "million.sqlite";
    const double t0 = WallMs();
    if (!Fill(file, rows))
        return false;
    Note(std::to_string(rows) + " rows over " + std::to_string(rows / 10) + " serials written in " +
         std::to_string(int((WallMs() - t0) / 1000)) + " s (one transaction)");
    std::string error;
    auto store = records::HistoryStore::Open(file, error);
    std::vector<double> times, scans;
    records::Filter byId;
    for (int i = 0; i < 21; ++i) {
        records::Filter f;
        char serial[32];
        // The stride scatters the lookups over the serials instead of reading neighbours: i = 1
        // asks for 7919 and, with 100,000 serials, i = 13 for 2947. 7919 shares no factor with the
        // serial count, so the 21 serials differ.
        std::snprintf(serial, sizeof serial, "BENCH-%07d", (i * 7919) % (rows / 10));
        f.serial = serial;
        double t = WallMs();
        auto found = store->Query(f, error);
        times.push_back(WallMs() - t);
        // Fill gave every serial ten rows, so any other count means the timed query did not answer
        // the question.
        if (!found || found->size() != 10) {
            std::printf("  query: %s\n", error.c_str());
            return false;
        }
        // Reference: the same answer without the index, a scan of the whole table.
        if (i < 3) {
            // A connection of its own, opened before the timer starts. Three scans are enough for
            // a reference, as each one reads the whole table.
            sqlite3* db = nullptr;
            sqlite3_open(file.c_str(), &db);
            // NOT INDEXED forbids SQLite to use an index for this table, which forces the full
            // scan.
            const std::string sql = std::string("SELECT count(*) FROM records NOT INDEXED WHERE serial = '") + serial + "'";
            t = WallMs();
            sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
            scans.push_back(WallMs() - t);
            sqlite3_close(db);
        }
    }
    std::sort(times.begin(), times.end());
    Note("HistoryStore::Query with --serial (10 matching rows), 21 serials");
    Figure("whole-table scan for one serial (reference), median", Median(scans), "ms");
    Figure("history --serial query, median", Median(times), "ms");
    // The slowest of the 21 lookups decides, not the median.
    const bool fast = times.back() < 50;
    Figure("history --serial query, slowest", times.back(), "ms", "< 50 ms", fast);

    // The command as an operator runs it, process start included.
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    // Points the command at the file filled above instead of the history it would otherwise use.
    env.insert(QStringLiteral("TESSARO_HISTORY_FILE"), QString::fromStdString(file.string()));
    p.setProcessEnvironment(env);
    double t = WallMs();
    // Start-up and exit cost of the command alone. Subtracting it from the next figure leaves
    // roughly what the history lookup adds.
    p.start(QStringLiteral(TESSARO_BENCH_CLI), {QStringLiteral("--help")});
    p.waitForFinished(60000);
    const double help = WallMs() - t;
    t = WallMs();
    // Serial 42 exists in the quick file as well, which has 10,000 serials.
    p.start(QStringLiteral(TESSARO_BENCH_CLI), {QStringLiteral("history"), QStringLiteral("--serial"),
                                                QStringLiteral("BENCH-0000042")});
    p.waitForFinished(60000);
    const double history = WallMs() - t;
    Figure("tessaro-update-cli --help process (reference)", help, "ms");
    Figure("tessaro-update-cli history --serial process", history, "ms");

    // 400,000,000 bytes over 1,000,000 rows would be 400 bytes per row.
    const double bytes = double(fs::file_size(file)) / rows;
    const bool small = bytes < 1024;
    Note("file size / rows, indexes included; a failed row carries a 45-byte status text");
    Figure("disk per row", bytes, "bytes", "< 1 kB", small);
    met = fast && small;
    return true;
}

// Starts a temporary PostgreSQL server through a script, pushes prepared rows to it and removes it
// again. A machine without a server counts as not measured, not as a miss.
bool Push(const fs::path& dir, bool quick, bool& met)
{
    const std::string script = TESSARO_BENCH_PG_SCRIPT;
    // The process id keeps two benches running at the same time from sharing a server directory.
    const std::string cluster = "/tmp/tessaro-bench-pg-" + std::to_string(::getpid());
    // Waits for the script to end and takes exit code 0 as success.
    const auto run = [&](const char* what) {
        return QProcess::execute(QStringLiteral("bash"), {QString::fromStdString(script), QString::fromUtf8(what),
                                                          QString::fromStdString(cluster)}) == 0;
    };
    if (!run("start")) {
        Note("no PostgreSQL server could be started here: push not measured");
        NotMeasured("records: push of pending rows to PostgreSQL");
        met = true; // missed it is not; the closing line names it as not measured
        return true;
    }
    const int rows = quick ? 1000 : 10000;
    const fs::path file = dir / "push.sqlite";
    std::string error;
    {
        // The inner scope closes this store before the file is opened again for the push, so
        // preparing the rows stays outside the timing.
        auto store = records::HistoryStore::Open(file, error);
        for (int i = 0; i < rows; ++i) {
            records::Record r;
            char id[40];
            std::snprintf(id, sizeof id, "%08x-1111-4000-8000-%012x", unsigned(i), unsigned(i));
            r.id = id;
            r.startedMs = 1700000000000LL + i;
            r.serial = "BENCH-" + std::to_string(i);
            r.cpuId = "2B0031001151343338343036";
            store->Insert(r, error);
        }
    }
    // libpq takes a host that begins with a slash as the directory of a Unix socket, so no network
    // port is involved.
    const std::string conn = "host=" + cluster + " user=postgres dbname=postgres";
    auto store = records::HistoryStore::Open(file, error);
    double t = WallMs();
    // An empty history goes first, so that creating the table is paid for here and not inside the
    // timed push of the rows.
    auto nothing = records::HistoryStore::Open(dir / "empty.sqlite", error);
    records::PushPending(*nothing, conn); // creates the table; connection and set-up alone
    const double reference = WallMs() - t;
    t = WallMs();
    const auto pushed = records::PushPending(*store, conn);
    const double ms = WallMs() - t;
    // Called before the result is checked, so the server is removed after a failed push too.
    run("remove");
    if (!pushed.ok) {
        std::printf("  push: %s\n", pushed.error.c_str());
        return false;
    }
    Note("records::PushPending to PostgreSQL on a Unix socket (fsync off), batches of 1000 rows, "
         "pipelined, one transaction each");
    Figure("push with nothing pending: connect + table check (reference)", reference, "ms");
    met = ms < 5000;
    Figure("push of " + std::to_string(pushed.sent) + " pending rows", ms, "ms", "< 5000 ms", met);
    return true;
}

} // namespace

bool RecordsFigures(const Options& options)
{
    // Holds the history files of all three measurements and is deleted with them on return.
    QTemporaryDir dir;
    const fs::path path = dir.path().toStdString();
    bool cost = false, query = false, push = false;
    // Stops at the first measurement that could not be carried out. A missed target does not stop
    // the others; it only turns the final result false.
    if (!RecordingCost(path, options.quick, cost) || !QueryAndSize(path, options.quick, query) ||
        !Push(path, options.quick, push))
        return false;
    return cost && query && push;
}

} // namespace tessaro::bench
