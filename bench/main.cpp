// tessaro-bench [--quick] [section...]: prints the timing figures of the updater.
// Build it in a release configuration; see BENCHMARKS.md.
#include "bench.h"
#include "platform/qt/qt_event_loop.h"

#include <QApplication>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace tessaro::bench;

namespace {

// Sections run in the order of this table, whatever the order of the names on the command line,
// and a name given twice still runs once. The name is what the command line is matched against.
// The last field, set for the flood section alone, keeps a section out of a run that names none.
const Section kSections[] = {
    {"update", "Whole update of the embedded image, real waits, zero-latency device", UpdateWallTime},
    {"cpu", "Host CPU time per block, waits excluded", CpuPerBlock},
    {"devices", "Device-list rebuild with 10 matching devices", DeviceListRebuild},
    {"debug-log", "Debug log taking 10,000 input reports of 64 bytes, window shown", DebugLogThroughput},
    {"startup", "Start-up to the first device list, idle CPU, peak memory", StartupIdleMemory},
    {"update-all", "update --all of 8, 128 and 256 devices against 1, real waits, zero-latency devices",
     UpdateAllWallTime},
    {"many", "update --all of 32 devices: host CPU per block per device, peak memory", UpdateAllCpuMemory},
    {"watch", "watch: from a device's arrival to its first frame", WatchArrival},
    {"hidapi-rebuild", "Shipped hidapi backend on the stand-in: hot-plug rebuilds, 10 listed", HidapiRebuild},
    {"window-update", "START UPDATE in the painted window, shipped hidapi backend on the stand-in",
     WindowUpdateWallTime},
    {"cli-update", "The command line's own share of one update, process start to exit", CliUpdateShare},
    {"hidapi-process", "Shipped hidapi backend on the stand-in: process exit, idle window", HidapiExitAndIdle},
    {"records", "Records: added to an update, history --serial over 1,000,000 rows, disk per row, push of 10,000",
     RecordsFigures},
    {"server", "Records server: exit after the last result with a frozen server, push of 10,000 with a poison row",
     ServerFigures},
    {"flood", "Debug log under 1 report/ms for 10 minutes: memory, stalls, CPU (only when named)", DebugLogFlood, true},
};

} // namespace

// Serves both as the benchmark and as the child processes its sections start. A child mode returns
// its own exit code; a normal run returns 0 even when targets are missed, and 2 for an unknown
// option or when no section matched.
int main(int argc, char** argv)
{
    // The window sections need a display; without one they draw off screen.
    if (qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") &&
        qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // 1,000 listed devices hold about 4,000 descriptors (two nodes and two eventfds
    // each): the soft limit goes up to the hard one, here and in every child.
    if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // Qt picks its platform plugin while this object is constructed, so the offscreen setting
    // above has to be in the environment by now.
    QApplication app(argc, argv);
    tessaro::QtEventLoop loop;
    // Child modes are matched by name and exact argument count, and return before the heading
    // below is printed: the parent parses the child's standard output from its first character, so
    // an earlier line there would break it. With a wrong count the argument falls through to the
    // option loop and ends in the usage text.
    if (argc == 3 && std::strcmp(argv[1], "--startup-child") == 0)
        return StartupChild(std::atoi(argv[2]));
    if (argc == 4 && std::strcmp(argv[1], "--wall-child") == 0)
        return WallChild(std::atoi(argv[2]), std::strcmp(argv[3], "grow") == 0);
    if (argc == 3 && std::strcmp(argv[1], "--multi-child") == 0)
        return MultiChild(std::atoi(argv[2]));
    // The arguments are mode, number of listed devices and idle time in ms, as in "--window-child
    // exit 100 0".
    if (argc == 5 && std::strcmp(argv[1], "--window-child") == 0)
        return WindowChild(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc == 3 && std::strcmp(argv[1], "--live-flood-child") == 0)
        return DebugLogLiveChild(std::atoi(argv[2]));
    if ((argc == 4 || argc == 5) && std::strcmp(argv[1], "--flood-child") == 0)
        return DebugLogFloodChild(std::atoi(argv[2]), std::strcmp(argv[3], "shown") == 0,
                                  argc == 5 ? std::atoi(argv[4]) : 0);
    Options options;
    std::vector<std::string> chosen;
    // Section names are collected here without being checked; one that matches nothing shows up
    // further down, when no section ran.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            options.quick = true;
        } else if (std::strcmp(argv[i], "--list") == 0) {
            for (const auto& s : kSections)
                std::printf("%-10s %s\n", s.name, s.title);
            return 0;
        } else if (argv[i][0] == '-') {
            std::fprintf(stderr, "usage: tessaro-bench [--quick] [--list] [section...]\n");
            return 2;
        } else {
            chosen.emplace_back(argv[i]);
        }
    }

    std::printf("tessaro-bench: %u hardware threads%s\n", std::thread::hardware_concurrency(),
                options.quick ? ", quick run" : "");
    bool allMet = true;
    int ran = 0;
    for (const auto& s : kSections) {
        const bool named = std::find(chosen.begin(), chosen.end(), s.name) != chosen.end();
        // Without names this skips the sections marked to run on request; with names it skips
        // those not named. So "flood" alone runs the flood, while a bare start runs the others.
        if (chosen.empty() ? s.onlyWhenNamed : !named)
            continue;
        std::printf("\n[%s] %s\n", s.name, s.title);
        // Other work on the machine shows in every figure: the load goes beside them.
        std::printf("  load averages before: %s\n", LoadAverages().c_str());
        // Standard output is buffered when piped, and the children write to standard error
        // directly; flushed here, the heading comes before their messages.
        std::fflush(stdout);
        // The call stands on the left of && so that a section still runs after an earlier one
        // missed its target.
        allMet = s.run(options) && allMet;
        std::printf("  load averages after:  %s\n", LoadAverages().c_str());
        ++ran;
    }
    if (ran == 0) {
        std::fprintf(stderr, "tessaro-bench: no such section (try --list)\n");
        return 2;
    }
    const auto& notMeasured = TargetsNotMeasured();
    // With targets left unmeasured the line reads "all targets met that were measured", and those
    // targets follow one by one.
    std::printf("\n%s%s\n", allMet ? "all targets met" : "some targets missed",
                notMeasured.empty() ? "" : " that were measured");
    for (const auto& target : notMeasured)
        std::printf("not measured: %s\n", target.c_str());
    return 0; // figures, not a verdict: timing depends on the machine
}
