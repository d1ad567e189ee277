// Records of update attempts: what keeping them adds to an update, how long a unit's
// record takes to open when 128 or 256 open at once, how fast the history answers
// by serial and streams over a million rows, what a row costs on disk, and how fast
// pending rows reach a local PostgreSQL server.
#include "bench.h"
#include "support/recording_view.h"

#include "cli/cli_args.h"
#include "cli/console.h"
#include "cli/multi_commands.h"
#include "device/com_hid.h"
#include "records/history_store.h"
#include "records/server_push.h"
#include "records/store_recorder.h"
#include "sim/sim_backend.h"
#include "sim/tessaro_model.h"
#include "support/fake_clock.h"
#include "support/instant_clock.h"
#include "support/sim_rig.h"
#include "update/bios_updater.h"
#include "update/image_resource.h"

#include <QProcess>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <vector>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessaro::bench {
namespace {

namespace fs = std::filesystem;

// Fills the history file with `rows` closed rows over rows/10 serials, as many
// benches would over years, in one transaction (the recorder writes one by one).
bool Fill(const fs::path& file, int rows)
{
    // HistoryStore::Open makes the file ready for the raw INSERT below, which needs the records
    // table to exist. The store it returns is a temporary, gone before the second connection
    // opens.
    std::string error;
    if (!records::HistoryStore::Open(file, error)) {
        std::printf("  %s\n", error.c_str());
        return false;
    }
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // Without this BEGIN, SQLite would commit after each sqlite3_step, and a million commits would
    // dominate the time it takes to prepare the file.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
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
        // The first group alone makes the id unique; the unsigned product wraps modulo 2^32 and
        // only scatters the last group. Row 1 becomes 00000001-0000-4000-8000-00009e3779b1, 36
        // characters plus the terminator, which fits in 40.
        std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", unsigned(i), unsigned(i) * 2654435761u);
        // Row i and row i + rows/10 share a CPU id and a serial, so each serial gets exactly ten
        // rows, far apart in the file. QueryAndSize relies on that ten. `rows` must be at least
        // 10, or the modulo divides by zero.
        std::snprintf(cpu, sizeof cpu, "2B00310011513433%08X", unsigned(i % (rows / 10)));
        std::snprintf(serial, sizeof serial, "BENCH-%07d", i % (rows / 10));
        // One row in fifty fails. As rows/10 is a multiple of 50 for the sizes used here, all ten
        // rows of a serial have the same outcome: serial 0 fails ten times, serial 1 never.
        const bool failed = i % 50 == 0;
        // SQLITE_TRANSIENT makes SQLite copy the text, since the next pass overwrites these
        // buffers. The literals bound as SQLITE_STATIC outlive the statement and need no copy.
        sqlite3_bind_text(s, 1, id, -1, SQLITE_TRANSIENT);
        // Rows start one minute apart. The cast comes before the multiplication because 1,000,000
        // * 60000 does not fit in a 32-bit int.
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
        // A statement that has been stepped must be reset before it can be bound again. The reset
        // keeps the old bindings, but each pass sets all seven parameters anew.
        sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // Moves the write-ahead log into the main file and empties it. QueryAndSize takes the size of
    // the main file alone, so rows still in the log would be missing from the bytes per row.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return true;
}

// One whole update on a simulated device with a fake clock: the host's own work,
// so that what the records add is not lost in the procedure's mandated sleeps.
bool RecordingCost(const fs::path& dir, bool quick, bool& met)
{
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
    // The link finds the attached unit while events are pumped, so this pumps until it is listed,
    // at most 50 times.
    for (int i = 0; i < 50 && link.Devices.empty(); ++i)
        test::Pump();
    QuietView view;
    // The same simulated unit is updated again and again, so each run is forced and does not
    // depend on the unit's Bios still being older than the image.
    view.force = true;
    BiosUpdater updater(image, clock, nullptr);
    updater.SetLink(&link);

    records::RecorderSetup setup;
    setup.file = dir / "cost.sqlite";
    records::StoreRecorder recorder(setup);
    const int runs = quick ? 20 : 200;
    std::vector<double> without, with;
    // The first update pays for cold caches and first-time set-up; its time is not kept, so it
    // does not weigh on the runs without a recorder.
    test::UpdateEntry(updater, view, 0); // warm-up
    for (int i = 0; i < runs; ++i) {
        // Alternating, so that load changes hit both alike.
        updater.SetRecorder(nullptr);
        double t = WallMs();
        test::UpdateEntry(updater, view, 0);
        without.push_back(WallMs() - t);
        updater.SetRecorder(&recorder);
        t = WallMs();
        const auto r = test::UpdateEntry(updater, view, 0);
        with.push_back(WallMs() - t);
        // An empty record id means the update ran without keeping a record. Its time would make
        // recording look cheaper than it is, so the whole measurement is given up.
        if (r.recordId.empty())
            return false;
    }
    // This is the difference of the two medians, not the median of paired differences, so one slow
    // run on either side hardly moves it.
    const double added = Median(with) - Median(without);
    std::sort(with.begin(), with.end());
    Note(std::to_string(runs) +
         " forced updates each way (BiosUpdater::ButStartClick, 39 blocks, fake clock, "
         "history file on " +
         dir.string() + ")");
    Figure("update without a recorder (reference), median", Median(without), "ms");
    Figure("update with StoreRecorder, median", Median(with), "ms");
    // With 200 runs this is index 190 of the sorted times, the 191st smallest. With the 20 quick
    // runs it is index 19, which is simply the slowest. The sort above is needed for this index
    // only.
    Figure("update with StoreRecorder, 95th percentile", with[with.size() * 95 / 100], "ms");
    met = added <= 5;
    Figure("added by recording (open + close), median", added, "ms", "<= 5 ms", met);
    return true;
}

// One run of the command line with its standard output on a pipe: when the first
// `lines` lines had come, when it ended, its peak memory. With `stopAfter`, the
// reader closes the pipe after that many lines, as `| head` does.
struct Streamed {
    // -1 stands for a value that was not taken, such as the peak of a child that ended before its
    // first look.
    double firstMs = -1, totalMs = -1, peakMb = -1;
    bool ok = false;
};

// The child's own peak: its getrusage figure would also count the memory of this
// process, which it shared until its exec.
double PeakMb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The line reads like "VmHWM:   20480 kB". Skipping the six characters of the label leaves the
    // number, strtod passes over the blanks and stops at the unit, and the division gives 20.0 MB.
    // A process that has exited but is not yet reaped has no such line, so the result is then -1.
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    return -1;
}

// Starts the command line, reads its output until the end or until `stopAfter` lines, then reaps
// it. A pipe or spawn failure returns early with `ok` still false, so callers must look at `ok`
// before they use the times as a measurement.
Streamed RunStreamed(const fs::path& file, const std::vector<std::string>& args, int lines, int stopAfter = 0)
{
    Streamed r;
    int fds[2];
    if (::pipe(fds) != 0)
        return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    // The child must not keep the reading end. If it did, the pipe would still have a reader after
    // this process closes its own end, and a child with much left to write would block for good
    // instead of getting a broken pipe.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> all{TESSARO_BENCH_CLI};
    all.insert(all.end(), args.begin(), args.end());
    // argv holds bare pointers into the strings of `all`, so `all` must be complete before they
    // are taken and must stay unchanged until the spawn. The list ends with a null pointer, as
    // exec requires; envp below works the same way.
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // The child gets these three variables and inherits nothing, so settings in the caller's
    // environment cannot change what is measured.
    std::vector<std::string> env{"TESSARO_HISTORY_FILE=" + file.string(), "HOME=/nonexistent", "LANG=C.UTF-8"};
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // The clock starts before the spawn, so the time to the first row includes loading the
    // process.
    const double t0 = WallMs();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The file actions are needed only for the spawn. The writing end is then closed here as well:
    // while this process held it open, read would never report the end of the output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return r;
    }
    char buffer[65536];
    int seen = 0;
    double lastLook = 0;
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        if (WallMs() - lastLook >= 5) { // the peak only grows: a look now and then finds it
            lastLook = WallMs();
            r.peakMb = std::max(r.peakMb, PeakMb(pid));
        }
        // Counts line ends and notes the time at the one that completes line `lines`. With 2 for
        // the CSV form, the header's line end passes and that of the first row stops the clock.
        // The time is that of the block's arrival, as lines of one read come together.
        for (ssize_t i = 0; i < n; ++i)
            if (buffer[i] == '\n' && ++seen == lines && r.firstMs < 0)
                r.firstMs = WallMs() - t0;
        // Looked at only after a whole block has been counted, so more lines than `stopAfter` may
        // have been read by then.
        if (stopAfter > 0 && seen >= stopAfter)
            break;
    }
    ::close(fds[0]);
    // The reading end is closed before this wait, so a child that is still writing gets a broken
    // pipe and cannot stay blocked on a full one. The total time therefore includes how long the
    // program takes to stop.
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.totalMs = WallMs() - t0;
    // A child whose reader left early may end by signal or with an error code, so its status is
    // not judged in that case. Otherwise it must exit normally with 0.
    r.ok = stopAfter > 0 ? true : WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// history --json and --csv over the whole file: rows written as they are read.
bool Streaming(const fs::path& file, int rows, bool& met)
{
    // --help starts the same program without reading the history, which shows how much of the
    // later figures is mere process start.
    std::vector<double> help;
    for (int i = 0; i < 5; ++i)
        help.push_back(RunStreamed(file, {"--help"}, 1).totalMs);
    Note("tessaro-update-cli history over " + std::to_string(rows) +
         " rows, standard output on a pipe read at once; "
         "load " +
         LoadAverages());
    Figure("tessaro-update-cli --help process (reference), median", Median(help), "ms");
    met = true;
    // The JSON document's first record is its fourth line; the CSV's first row its second.
    const struct {
        const char* name;
        std::vector<std::string> args;
        int firstLine;
    } forms[] = {{"--json", {"history", "--json"}, 4}, {"--csv", {"history", "--csv"}, 2}};
    for (const auto& form : forms) {
        std::vector<double> first, total, peak;
        for (int i = 0; i < 3; ++i) {
            const Streamed s = RunStreamed(file, form.args, form.firstLine);
            if (!s.ok) {
                std::printf("  history %s failed\n", form.name);
                return false;
            }
            first.push_back(s.firstMs);
            total.push_back(s.totalMs);
            peak.push_back(s.peakMb);
        }
        const std::string what = std::string("history ") + form.name;
        // The first row is judged by its median, but memory by the highest of the three runs: a
        // single run that gathers the rows in memory is enough to miss the target.
        const bool soon = Median(first) <= 50, flat = *std::max_element(peak.begin(), peak.end()) < 50;
        Figure(what + ": first row, median", Median(first), "ms", "<= 50 ms", soon);
        Figure(what + ": all rows, median", Median(total), "ms");
        Figure(what + ": peak memory", *std::max_element(peak.begin(), peak.end()), "MB", "< 50 MB", flat);
        met = met && soon && flat;
    }
    std::vector<double> head;
    // Two lines are the header and the first row. What is timed is the whole process, so a program
    // that went on through all the rows after its reader left would show here.
    for (int i = 0; i < 5; ++i)
        head.push_back(RunStreamed(file, {"history", "--csv"}, 2, 2).totalMs);
    const bool atOnce = Median(head) <= 100;
    Figure("history --csv | head -2: process, median", Median(head), "ms", "<= 100 ms", atOnce);
    met = met && atOnce;
    return true;
}

// update --all of 128 and 256 simulated units with and without the recorder, the
// waits excluded: what recording adds to a run of many units, each unit's record
// opened and closed on its own thread.
bool RecordedUpdateAll(const fs::path& dir, bool quick, bool& met)
{
    auto loaded = LoadEmbeddedImage();
    if (!loaded)
        return false;
    LoadedImage image = *loaded.image;
    // This part has no target of its own. It reports a ratio, and only a run that fails or leaves
    // units out makes the function return false.
    met = true;
    for (const int units : {128, 256}) {
        std::vector<double> without, with;
        for (int round = 0; round < (quick ? 1 : 5); ++round) {
            for (const bool record : {false, true}) {
                // Clock, backend and models are new for each run, so both kinds of run begin with
                // the same old firmware on all units and none finds units already updated.
                test::InstantClock clock;
                auto backend = std::make_shared<sim::SimBackend>();
                std::vector<std::shared_ptr<sim::TessaroModel>> models;
                for (int u = 0; u < units; ++u) {
                    sim::TessaroConfig config;
                    config.firmware = test::OldFirmware();
                    config.programBusyReads = 0;
                    // Each unit gets its own CPU identity and serial number, so that 256 units do
                    // not look like one. Unit 0 keeps the default identity.
                    config.cpuIdentity[2] += std::uint32_t(u);
                    auto attributes = test::TessaroAttributes(u"BENCH-" + QString::number(u).toStdU16String());
                    models.push_back(std::make_shared<sim::TessaroModel>(std::move(config)));
                    backend->Attach(attributes, models.back());
                }
                TComHid link(backend, clock, nullptr);
                // Pumps until all units are listed, at most 200 times. Should some still be
                // missing, the count of written units after the run shows it.
                for (int i = 0; i < 200 && int(link.Devices.size()) < units; ++i)
                    test::Pump();
                link.HoldDeviceChanges();
                records::RecorderSetup setup;
                // Each unit count and round has its own file, such as all-128-0.sqlite, so no
                // recorded run adds to the rows of an earlier one.
                setup.file = dir / ("all-" + std::to_string(units) + "-" + std::to_string(round) + ".sqlite");
                // The recorder exists only in the recorded runs. `args` keeps a plain pointer to
                // it, so it has to live until RunUpdateAll has returned.
                std::optional<records::StoreRecorder> recorder;
                if (record)
                    recorder.emplace(setup);
                cli::Console console;
                // Printing goes nowhere, so terminal speed does not enter the time. Both streams
                // share one FILE, which is why it is closed once.
                console.out = std::fopen("/dev/null", "w");
                console.err = console.out;
                cli::CliArgs args;
                args.command = cli::Command::Update;
                args.all = true;
                args.json = true;
                args.recorder = record ? &*recorder : nullptr;
                const double t0 = WallMs();
                const int code = cli::RunUpdateAll(link, image, args, console, clock);
                const double wall = WallMs() - t0;
                // The time is already taken, so whatever the recorder does as it is destroyed is
                // not counted.
                recorder.reset();
                std::fclose(console.out);
                // Counts the models that had at least one block written. An exit code of 0 alone
                // would not show that all units took part, and a run over fewer units would look
                // fast.
                int written = 0;
                for (const auto& m : models)
                    written += m->blocksWritten > 0;
                if (code != 0 || written != units) {
                    std::printf("  update --all of %d units ended %d, %d written\n", units, code, written);
                    return false;
                }
                (record ? with : without).push_back(wall);
            }
        }
        const std::string n = std::to_string(units);
        Note("update --all of " + n + " simulated units (sim backend, waits excluded), " + std::to_string(with.size()) +
             " runs each way; load " + LoadAverages());
        Figure(n + " units without a recorder (reference), median", Median(without), "ms");
        Figure(n + " units with StoreRecorder, median", Median(with), "ms");
        // A plain ratio: 220 ms with and 200 ms without gives 1.1, that is, recording adds a
        // tenth.
        Figure(n + " units: with / without", Median(with) / Median(without), "");
    }
    return true;
}

// The query, process, size and streaming figures all use the one file filled here. The return
// value says whether they could be taken; `met` says whether the targets were reached, and is set
// only on success.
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
        // 7919 shares no factor with rows/10, so the 21 serials differ and lie scattered over the
        // table. With 10,000 serials, i = 2 gives 15838 % 10000, or BENCH-0005838.
        std::snprintf(serial, sizeof serial, "BENCH-%07d", (i * 7919) % (rows / 10));
        f.serial = serial;
        double t = WallMs();
        auto found = store->Query(f, error);
        times.push_back(WallMs() - t);
        // Fill gives each serial ten rows, so any other number means the query or the file is
        // wrong and its time is worthless.
        if (!found || found->size() != 10) {
            std::printf("  query: %s\n", error.c_str());
            return false;
        }
        // Reference: the same answer without the index, a scan of the whole table.
        if (i < 3) {
            // Three scans are enough for a reference, as each reads the whole table. NOT INDEXED
            // forbids SQLite to use the index, and the opening of this separate connection stays
            // outside the timed part.
            sqlite3* db = nullptr;
            sqlite3_open(file.c_str(), &db);
            const std::string sql = std::string("SELECT count(*) FROM records NOT INDEXED WHERE serial = '") + serial +
                                    "'";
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
    // The target applies to the slowest of the 21 queries, not to their median, so one slow serial
    // is enough to miss it.
    const bool fast = times.back() < 50;
    Figure("history --serial query, slowest", times.back(), "ms", "< 50 ms", fast);

    // The command as an operator runs it, process start included.
    QProcess p;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TESSARO_HISTORY_FILE"), QString::fromStdString(file.string()));
    p.setProcessEnvironment(env);
    double t = WallMs();
    p.start(QStringLiteral(TESSARO_BENCH_CLI), {QStringLiteral("--help")});
    p.waitForFinished(60000);
    const double help = WallMs() - t;
    t = WallMs();
    p.start(QStringLiteral(TESSARO_BENCH_CLI),
            {QStringLiteral("history"), QStringLiteral("--serial"), QStringLiteral("BENCH-0000042")});
    p.waitForFinished(60000);
    const double history = WallMs() - t;
    Figure("tessaro-update-cli --help process (reference)", help, "ms");
    Figure("tessaro-update-cli history --serial process", history, "ms");

    // Fill has emptied the write-ahead log into this file, so its size covers all the rows.
    // 450,000,000 bytes for a million rows, for example, would be 450 bytes each.
    const double bytes = double(fs::file_size(file)) / rows;
    const bool small = bytes < 1024;
    Note("file size / rows, indexes included; a failed row carries a 45-byte status text");
    Figure("disk per row", bytes, "bytes", "< 1 kB", small);
    bool streamed = false;
    if (!Streaming(file, rows, streamed))
        return false;
    met = fast && small && streamed;
    return true;
}

// Many units opening their records at once, as update --all does at 128 and 256
// units: how long a unit's open takes, against the same threads doing nothing.
bool ManyOpens(const fs::path& dir, bool quick, bool& met)
{
    met = true;
    for (const int units : {128, 256}) {
        std::vector<double> reference, opens, closes;
        for (int round = 0; round < (quick ? 1 : 5); ++round) {
            records::RecorderSetup setup;
            setup.file = dir / ("many-" + std::to_string(units) + "-" + std::to_string(round) + ".sqlite");
            records::StoreRecorder recorder(setup);
            {
                // The first unit's record, as a run has it once its first unit is
                // identified: the file is open by then.
                std::string error;
                RecordEnd end;
                recorder.Close(recorder.Open({}, error), end);
            }
            for (const bool record : {false, true}) {
                // Every thread writes only its own element, and the vectors are not resized while
                // threads run, so no lock is needed. `closing` is copied from `took` just to get
                // the same number of zeros.
                std::vector<double> took(static_cast<std::size_t>(units), 0.0), closing(took);
                std::atomic<int> ready{0};
                std::atomic<bool> go{false};
                std::vector<std::thread> threads;
                for (int u = 0; u < units; ++u)
                    threads.emplace_back([&, u] {
                        // The thread reports itself ready and spins until `go` is set. Starting
                        // 256 threads takes a while, and without this gate the early ones would be
                        // done before the last began, so the opens would not compete.
                        ++ready;
                        while (!go.load())
                            std::this_thread::yield();
                        const double t = WallMs();
                        std::string id, error;
                        if (record) {
                            RecordStart start;
                            start.serial = "UNIT-" + std::to_string(u);
                            id = recorder.Open(start, error);
                        }
                        // The open time is stored before the close begins, so the two are measured
                        // apart. In a reference run this is only what the scheduler and the clock
                        // cost.
                        took[std::size_t(u)] = WallMs() - t;
                        if (record) {
                            const double c = WallMs();
                            RecordEnd end;
                            end.outcome = RecordOutcome::Written;
                            recorder.Close(id, end);
                            closing[std::size_t(u)] = WallMs() - c;
                        }
                    });
                while (ready.load() < units)
                    std::this_thread::yield();
                go = true;
                for (auto& t : threads)
                    t.join();
                // All threads are joined by now, so their results can be read without
                // synchronisation.
                auto& into = record ? opens : reference;
                into.insert(into.end(), took.begin(), took.end());
                if (record)
                    closes.insert(closes.end(), closing.begin(), closing.end());
            }
        }
        std::sort(opens.begin(), opens.end());
        std::sort(reference.begin(), reference.end());
        std::sort(closes.begin(), closes.end());
        const std::string n = std::to_string(units);
        Note(n + " threads open a record each at once (StoreRecorder::Open), then close it; load " + LoadAverages());
        Figure(n + " units: the same threads, no record (ref), max", reference.back(), "ms");
        Figure(n + " units: record open, median", Median(opens), "ms");
        // No target of its own: what counts is that no unit waits for another's
        // record (update-all and many show the whole run).
        Figure(n + " units: record open, 99th percentile", opens[opens.size() * 99 / 100], "ms");
        Figure(n + " units: record open, max", opens.back(), "ms");
        Figure(n + " units: record close (waits for its write), median", Median(closes), "ms");
        Figure(n + " units: record close, max", closes.back(), "ms");
    }
    return true;
}

// Starts a throwaway server, fills a local file with rows that have not been sent, and times one
// PushPending over them. A machine without PostgreSQL does not fail the benchmark.
bool Push(const fs::path& dir, bool quick, bool& met)
{
    const std::string script = TESSARO_BENCH_PG_SCRIPT;
    // The process id keeps two benchmarks running at once from using the same server directory.
    const std::string cluster = "/tmp/tessaro-bench-pg-" + std::to_string(::getpid());
    const auto run = [&](const char* what) {
        // QProcess::execute returns a negative number when bash cannot be started or crashes, so
        // only an exit code of 0 counts as success.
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
        // The inner scope closes this store before the file is opened again for the push.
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
    // A host that begins with a slash is taken by libpq as the directory of a Unix socket, so no
    // network port is involved.
    const std::string conn = "host=" + cluster + " user=postgres dbname=postgres";
    auto store = records::HistoryStore::Open(file, error);
    double t = WallMs();
    // This push must come first: it creates the server's table, which would otherwise count
    // towards the timed push. Opening the empty local file is part of the reference time too.
    auto nothing = records::HistoryStore::Open(dir / "empty.sqlite", error);
    records::PushPending(*nothing, conn); // creates the table; connection and set-up alone
    const double reference = WallMs() - t;
    t = WallMs();
    const auto pushed = records::PushPending(*store, conn);
    const double ms = WallMs() - t;
    // The server is removed before the result is looked at, so a failed push does not leave it
    // running.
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

// The parts run in order and the first that cannot be measured ends the run. False therefore means
// either a failed measurement or a missed target. The temporary directory with all history files
// goes when this function returns.
bool RecordsFigures(const Options& options)
{
    QTemporaryDir dir;
    const fs::path path = dir.path().toStdString();
    bool cost = false, many = false, all = false, query = false, push = false;
    if (!RecordingCost(path, options.quick, cost) || !ManyOpens(path, options.quick, many) ||
        !RecordedUpdateAll(path, options.quick, all) || !QueryAndSize(path, options.quick, query) ||
        !Push(path, options.quick, push))
        return false;
    return cost && many && all && query && push;
}

} // namespace tessaro::bench
