// The command line's own share of one update: the shipped tessaro-update-cli
// process, from its start to its exit, against the procedure's sleeps replayed
// alone right after it in the same run. Its unit sits behind the seam below
// hidapi (preloaded), so the program's own hidapi backend and hidraw readers are
// in the figure; the same with --demo's simulated backend stands beside it. It
// records each attempt as shipped.
#include "bench.h"

#include "common/clock.h"
#include "device/com_hid.h"
#include "sim/demo_devices.h"
#include "sim/sim_backend.h"
#include "sim/tessaro_model.h"
#include "support/recording_view.h"
#include "support/sim_rig.h"
#include "update/bios_updater.h"
#include "update/image_resource.h"

#include <QProcess>
#include <QTemporaryDir>

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessaro::bench {
namespace {

// The real clock, keeping the sequence of the sleeps asked of it.
struct RecordingClock final : Clock {
    std::int64_t NowMs() override { return RealClock().NowMs(); }
    void SleepMs(std::uint32_t ms) override
    {
        sleeps.push_back(ms);
        RealClock().SleepMs(ms);
    }
    std::vector<std::uint32_t> sleeps;
};

// The sleeps one update of an older Bios asks for, in order: the same procedure
// the command line runs, here in this process on a simulated device.
std::vector<std::uint32_t> ProcedureSleeps(LoadedImage& image)
{
    RecordingClock clock;
    auto backend = std::make_shared<sim::SimBackend>();
    sim::TessaroConfig config;
    config.firmware = test::OldFirmware();
    backend->Attach(test::TessaroAttributes(u"SLEEPS"), std::make_shared<sim::TessaroModel>(std::move(config)));
    TComHid link(backend, clock, nullptr);
    for (int i = 0; i < 50 && link.Devices.empty(); ++i)
        test::Pump();
    QuietView view;
    BiosUpdater updater(image, clock, nullptr);
    updater.SetLink(&link);
    if (test::UpdateEntry(updater, view, 0).outcome != UpdateOutcome::Written)
        return {};
    return clock.sleeps;
}

// The same sleeps alone, as plain sleeps of this thread: with the kernel's default
// timer slack (the reference judged), or with the least slack, as the program asks
// for its own sleeps (so a share against it leaves out what the slack saves).
double SleepsAloneMs(const std::vector<std::uint32_t>& sleeps, bool leastSlack)
{
    const int before = prctl(PR_GET_TIMERSLACK, 0UL, 0UL, 0UL, 0UL);
    prctl(PR_SET_TIMERSLACK, leastSlack ? 1UL : 0UL, 0UL, 0UL, 0UL); // 0: the thread's default
    const double t0 = WallMs();
    for (const std::uint32_t ms : sleeps)
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const double wall = WallMs() - t0;
    prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(before), 0UL, 0UL, 0UL);
    return wall;
}

// Runs `program` with `args`; its wall time in ms, or -1. `err`: its standard error.
double RunProgram(const QString& program, const QStringList& args, const QProcessEnvironment& env,
                  QByteArray* err = nullptr)
{
    QProcess child;
    child.setProcessEnvironment(env);
    const double t0 = WallMs();
    child.start(program, args);
    const bool finished = child.waitForFinished(60000);
    const double wall = WallMs() - t0;
    if (err)
        *err = child.readAllStandardError();
    if (!finished || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return -1;
    return wall;
}

// TESSARO_BENCH_CLI names another build of the command line to measure in its
// place (an earlier commit's, as the "before" of a change), else this build's.
QString CliProgram()
{
    const QString other = qEnvironmentVariable("TESSARO_BENCH_CLI");
    return other.isEmpty() ? QStringLiteral(TESSARO_BENCH_CLI) : other;
}

double RunCli(const QStringList& args, const QProcessEnvironment& env, QByteArray* err = nullptr)
{
    return RunProgram(CliProgram(), args, env, err);
}

// From a --verbose trace: the time of the first and the last frame, in ms after main began.
bool TraceSpan(const QByteArray& trace, double* first, double* last)
{
    const auto lines = trace.split('\n');
    bool any = false;
    for (const auto& line : lines) {
        double t = 0;
        if (std::sscanf(line.constData(), " %lf ms", &t) != 1)
            continue;
        if (!any)
            *first = t;
        *last = t;
        any = true;
    }
    return any;
}

struct Shares {
    std::vector<double> shares, alone, walls;
    std::vector<double> aloneTight, sharesTight; // against the sleeps with the least slack
};

// `runs` updates of `args`, each followed by the same sleeps alone under the same load.
bool MeasureShares(const QStringList& args, const QProcessEnvironment& env, const std::vector<std::uint32_t>& sleeps,
                   int runs, Shares* out)
{
    for (int i = 0; i < runs; ++i) {
        QByteArray err;
        const double wall = RunCli(args, env, &err);
        if (wall < 0) {
            Note("the command line's update failed: " + err.toStdString());
            return false;
        }
        const double reference = SleepsAloneMs(sleeps, false);
        const double tight = SleepsAloneMs(sleeps, true);
        out->walls.push_back(wall);
        out->alone.push_back(reference);
        out->shares.push_back(wall - reference);
        out->aloneTight.push_back(tight);
        out->sharesTight.push_back(wall - tight);
    }
    return true;
}

// The figures of one kind of update; `targets`: whether they are the ones judged.
bool ReportShares(const Shares& s, bool targets)
{
    const auto [minShare, maxShare] = std::minmax_element(s.shares.begin(), s.shares.end());
    Figure("process wall, start to exit, median", Median(s.walls), "ms");
    Figure("reference: the same sleeps alone, default timer slack, median", Median(s.alone), "ms");
    Figure("the same sleeps alone, least timer slack (as the program sleeps), median", Median(s.aloneTight), "ms");
    const double median = Median(s.shares);
    const bool medianMet = median <= 5;
    const bool everyMet = *maxShare <= 10;
    Figure("command line's share (wall - the sleeps alone), min", *minShare, "ms");
    Figure("command line's share, median", median, "ms", targets ? "<= 5 ms" : "", targets ? medianMet : -1);
    Figure("command line's share, max", *maxShare, "ms", targets ? "<= 10 ms in every update" : "",
           targets ? everyMet : -1);
    Figure("command line's share against the sleeps with the least slack, median", Median(s.sharesTight), "ms");
    return medianMet && everyMet;
}

} // namespace

bool CliUpdateShare(const Options& options)
{
    auto loaded = LoadEmbeddedImage();
    if (!loaded) {
        Note("cannot open the embedded image: " + loaded.error);
        return false;
    }
    const auto sleeps = ProcedureSleeps(*loaded.image);
    if (sleeps.empty()) {
        Note("the in-process update did not write the image");
        return false;
    }
    double asked = 0;
    for (auto ms : sleeps)
        asked += ms;
    QTemporaryDir dir;
    auto env = QProcessEnvironment::systemEnvironment();
    // Every attempt is recorded, as shipped, into a file of this run's own.
    env.insert(QStringLiteral("TESSARO_HISTORY_FILE"), dir.filePath(QStringLiteral("history.sqlite")));
    env.remove(QStringLiteral("TESSARO_HISTORY_SERVER"));
    env.remove(QStringLiteral("TESSARO_DEMO_STATE")); // each process starts from the older Bios
    // The demo unit's lock in a folder of this run's own: a test suite or another
    // benchmark updating the same demo unit meanwhile must not refuse this update.
    env.insert(QStringLiteral("TESSARO_LOCK_DIR"), dir.path());
    const QStringList update = {QStringLiteral("--demo"), QStringLiteral("update"), QStringLiteral("--serial"),
                                QString::fromLatin1(sim::kDemoSerialOld)};

    // The shipped path: the unit behind a hidraw node of the seam, and only it.
    auto seamEnv = env;
    seamEnv.insert(QStringLiteral("LD_PRELOAD"),
                   QStringLiteral(TESSARO_HID_DOUBLE_LIB ":" TESSARO_BENCH_SEAM_UNIT_LIB));
    seamEnv.insert(QStringLiteral("TESSARO_HID_DOUBLE"), QString());
    seamEnv.insert(QStringLiteral("TESSARO_BENCH_SEAM_UNIT"), QStringLiteral("BENCH-SEAM"));
    const QStringList seamUpdate = {QStringLiteral("update"), QStringLiteral("--serial"), QStringLiteral("BENCH-SEAM")};

    const int runs = options.quick ? 3 : 9;
    Shares seam, demo;
    if (!MeasureShares(seamUpdate, seamEnv, sleeps, runs, &seam) || !MeasureShares(update, env, sleeps, runs, &demo))
        return false;
    // Where the share goes: the same update traced (its frames stamped from main's
    // start), and processes that do less.
    std::vector<double> beforeFirst, afterLast, tracedWalls, help, list, emptyAll, emptyNoPq, empty;
    for (int i = 0; i < runs; ++i) {
        QByteArray trace;
        const double wall = RunCli(QStringList{QStringLiteral("--verbose")} + seamUpdate, seamEnv, &trace);
        double first = 0, last = 0;
        if (wall < 0 || !TraceSpan(trace, &first, &last)) {
            Note("the traced update failed");
            return false;
        }
        tracedWalls.push_back(wall);
        beforeFirst.push_back(first - sleeps.front()); // the identification's first wait comes before it
        afterLast.push_back(wall - last);
        help.push_back(RunCli({QStringLiteral("--help")}, env));
        list.push_back(RunCli({QStringLiteral("--demo"), QStringLiteral("list")}, env));
        emptyAll.push_back(RunProgram(QStringLiteral(TESSARO_BENCH_EMPTY_LIBS), {}, env));
        emptyNoPq.push_back(RunProgram(QStringLiteral(TESSARO_BENCH_EMPTY_LIBS_NO_PQ), {}, env));
        empty.push_back(RunProgram(QStringLiteral(TESSARO_BENCH_EMPTY), {}, env));
    }
    Note("the command line measured: " + CliProgram().toStdString());
    Note(std::to_string(runs) + " updates of each kind, each followed by its " + std::to_string(sleeps.size()) +
         " sleeps alone (" + std::to_string(static_cast<int>(asked)) + " ms asked)");
    Note("the unit behind the seam below hidapi (the shipped backend):");
    const bool met = ReportShares(seam, true);
    Note("--demo, the simulated backend in the process:");
    ReportShares(demo, false);
    Figure("traced: main's start to the first frame, beyond the first wait, median", Median(beforeFirst), "ms");
    Figure("traced: the last frame to the exit seen, median (process start included)", Median(afterLast), "ms");
    Figure("traced: process wall, median", Median(tracedWalls), "ms");
    Figure("reference: --help, whole process, median", Median(help), "ms");
    Figure("reference: --demo list, whole process, median", Median(list), "ms");
    Figure("empty main, the command line's shared libraries, whole process, median", Median(emptyNoPq), "ms");
    Figure("empty main, the same with libpq linked too (as the command line once was), median", Median(emptyAll), "ms");
    Figure("empty main, no library of ours, median", Median(empty), "ms");
    return met;
}

} // namespace tessaro::bench
