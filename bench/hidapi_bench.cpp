// The shipped hidapi backend (udev monitor, hidraw readers, controller) on the
// project's hidapi/libudev stand-in: device-list rebuilds as the event loop feels
// them, process exit with many listed devices, and the idle window.
#include "bench.h"

#include "app/main_window.h"
#include "common/clock.h"
#include "common/debug_log.h"
#include "device/com_hid.h"
#include "diag/debug_window.h"
#include "hiddouble/hid_double.h"
#include "platform/hidapi_backend.h"
#include "support/udev_control.h"
#include "update/image_resource.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tessaro::bench {
namespace {

constexpr int kListed = 10;
// Other HID devices present beside the listed TESSAROs in the rebuild figures.
constexpr int kOthers = 20;

struct NullLog : DebugLog {
    void AddLine(const std::string&) override {}
    void AddNumber(std::int32_t) override {}
    void HexDump(const std::uint8_t*, std::uint32_t) override {}
};

hiddouble::DeviceAttributes Tessaro(int i)
{
    const auto digits = std::to_string(100000 + i).substr(1);
    return {kTessaroVendorId,
            kTessaroProductId,
            kTessaroVersion,
            u"BENCH-" + std::u16string(digits.begin(), digits.end()),
            {}};
}

hiddouble::DeviceAttributes Other(int i)
{
    return {static_cast<std::uint16_t>(0x0400 + i % 300), static_cast<std::uint16_t>(i), 1, u"OTHER", {}};
}

// A socket listened on at the place of /run/udev/control, so the backend takes the udev path.
struct UdevDaemon {
    QTemporaryDir dir;
    std::string path = (dir.path() + QStringLiteral("/control")).toStdString();
    test::UdevControl control{path};
    UdevDaemon() { control.Set(test::UdevControl::State::Listening); }
};

struct Rebuild {
    double stallMs;    // longest event-loop gap around a rebuild caused by a hot-plug, median
    double functionMs; // the rebuild call itself, median
    double scanMs;     // the backend's scan with nothing changed (its list, kept from udev's events), median
    double fullMs;     // hidapi's full enumeration of every HID device present (the start, the fallback), median
};

// `listed` TESSAROs, each listed with its reader, among kOthers other HID devices.
Rebuild MeasureRebuild(int listed, int repeats)
{
    hiddouble::Reset();
    UdevDaemon daemon;
    for (int i = 0; i < listed + kOthers; ++i)
        hiddouble::Plug(i < listed ? Tessaro(i) : Other(i), nullptr);
    NullLog log;
    auto backend = std::make_shared<hid::HidapiBackend>(hid::HidapiBackend::Options{daemon.path, 1000});
    TComHid link(backend, RealClock(), &log);
    int lists = 0;
    link.OnListChanged = [&] { ++lists; };
    while (lists == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);

    StallMeter stall;
    std::vector<double> stalls, calls;
    for (int r = 0; r < repeats; ++r) {
        // Another HID device plugged anywhere: the udev monitor tells, the list is rebuilt.
        const int before = lists;
        QEventLoop settle;
        QTimer::singleShot(3, &settle, &QEventLoop::quit);
        settle.exec();
        const auto path = hiddouble::Plug(Other(100000 + r), nullptr);
        // The stand-in's own work for the plug is not the program's: the gap starts here.
        stall.Restart();
        while (lists == before)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QTimer::singleShot(3, &settle, &QEventLoop::quit);
        settle.exec();
        stalls.push_back(std::max(0.0, stall.WorstMs() - 1.0));
        hiddouble::Unplug(path);
        while (lists == before + 1)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const double t0 = WallMs();
        link.HidCtrlDeviceChange();
        calls.push_back(WallMs() - t0);
    }
    stall.Stop();
    std::vector<double> scans;
    for (int r = 0; r < repeats; ++r) {
        const double t0 = WallMs();
        (void)backend->Scan();
        scans.push_back(WallMs() - t0);
    }
    std::vector<double> fulls;
    hid::HidapiBackend full(hid::HidapiBackend::Options{daemon.path + ".absent", 1000});
    for (int r = 0; r < repeats; ++r) {
        const double t0 = WallMs();
        (void)full.Scan();
        fulls.push_back(WallMs() - t0);
    }
    if (link.Devices.size() != static_cast<std::size_t>(listed))
        std::printf("  expected %d listed devices, found %zu\n", listed, link.Devices.size());
    return {Median(stalls), Median(calls), Median(scans), Median(fulls)};
}

// Runs a child and returns its wall time and last output line.
bool RunChild(const QString& program, const QStringList& args, const QProcessEnvironment& env, double* wallMs,
              std::string* out)
{
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const double t0 = WallMs();
    child.start(program, args);
    if (!child.waitForFinished(60000))
        return false;
    *wallMs = WallMs() - t0;
    *out = child.readAllStandardOutput().toStdString();
    return child.exitStatus() == QProcess::NormalExit;
}

QProcessEnvironment DoubleEnvironment(const QString& devices, bool preload)
{
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TESSARO_HID_DOUBLE"), devices);
    if (preload)
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(TESSARO_HID_DOUBLE_LIB));
    return env;
}

} // namespace

bool HidapiRebuild(const Options& options)
{
    const int repeats = options.quick ? 10 : 50;
    const int sizes[] = {kListed, 100, 1000};
    Rebuild r[3];
    for (int i = 0; i < 3; ++i) {
        r[i] = MeasureRebuild(sizes[i], repeats);
        const std::string n = std::to_string(sizes[i]) + " listed TESSAROs";
        Figure("event-loop stall per hot-plug rebuild, " + n + " (median)", r[i].stallMs, "ms", i == 0 ? "< 5 ms" : "",
               i == 0 ? r[i].stallMs < 5 : -1);
        Figure("rebuild call, " + n + " (median)", r[i].functionMs, "ms");
        Figure("the backend's scan, nothing changed, " + std::to_string(sizes[i] + kOthers) + " HID devices (median)",
               r[i].scanMs, "ms");
        Figure("hidapi's full enumeration, " + std::to_string(sizes[i] + kOthers) + " HID devices (median)",
               r[i].fullMs, "ms");
    }
    const double per100 = (r[2].stallMs - r[1].stallMs) / 9.0;
    const bool flat = per100 < 0.5;
    Figure("stall, each further 100 listed TESSAROs (100 -> 1000)", per100, "ms", "< 0.5 ms", flat);
    hiddouble::Reset();
    return r[0].stallMs < 5 && flat;
}

// Child mode: the main window on the shipped backend over the stand-in, with the
// devices of TESSARO_HID_DOUBLE; "exit" closes it once all are listed, "idle-udev"
// and "idle-rescan" idle for idleMs and report the CPU time used.
int WindowChild(const std::string& mode, int listed, int idleMs)
{
    auto loaded = LoadEmbeddedImage();
    if (!loaded)
        return 1;
    UdevDaemon daemon;
    const std::string control = mode == "idle-rescan" ? daemon.path + ".absent" : daemon.path;
    TDebug debug;
    MainServices services;
    services.makeBackend = [control] {
        return std::make_shared<hid::HidapiBackend>(hid::HidapiBackend::Options{control, 1000});
    };
    services.debug = &debug;
    services.exePath = QCoreApplication::applicationFilePath().toStdString();
    services.errorBox = [](const std::string&) {};
    TMain main(std::move(*loaded.image), std::move(services));
    main.show();
    while (main.ui.cbHid->count() != listed)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Let the start-up identification finish before anything is measured.
    QEventLoop settle;
    QTimer::singleShot(500, &settle, &QEventLoop::quit);
    settle.exec();
    if (mode == "exit") {
        std::printf("closing=%.3f\n", WallMs());
        std::fflush(stdout);
        main.close();
        return 0;
    }
    std::printf("idle_cpu=%.3f\n", IdleCpuMs(idleMs));
    return 0;
}

bool HidapiExitAndIdle(const Options& options)
{
    bool met = true;
    // The command line, preloaded with the stand-in: start, list 100 devices, exit.
    double wall = 0;
    std::string out;
    std::vector<double> runs;
    for (int i = 0; i < (options.quick ? 3 : 10); ++i) {
        if (!RunChild(QStringLiteral(TESSARO_BENCH_CLI), {QStringLiteral("list")},
                      DoubleEnvironment(QStringLiteral("tessaro=100"), true), &wall, &out)) {
            Note("the CLI child did not finish");
            return false;
        }
        runs.push_back(wall);
    }
    const double cli = Median(runs);
    Figure("CLI list, 100 listed devices, whole process (median)", cli, "ms", "< 200 ms", cli < 200);
    met = met && cli < 200;

    // The window: 100, then 1,000 devices listed, each with its reader, then closed.
    struct ExitCase {
        int listed;
        double targetMs;
    };
    for (const ExitCase c : {ExitCase{100, 200}, ExitCase{1000, 100}}) {
        runs.clear();
        const QString n = QString::number(c.listed);
        for (int i = 0; i < (options.quick ? 3 : 10); ++i) {
            double closing = 0;
            QProcess child;
            child.setProcessEnvironment(DoubleEnvironment(QStringLiteral("tessaro=") + n, false));
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(QCoreApplication::applicationFilePath(),
                        {QStringLiteral("--window-child"), QStringLiteral("exit"), n, QStringLiteral("0")});
            if (!child.waitForReadyRead(120000) ||
                std::sscanf(child.readLine().constData(), "closing=%lf", &closing) != 1 ||
                !child.waitForFinished(60000)) {
                Note("the window child did not finish");
                return false;
            }
            runs.push_back(WallMs() - closing);
        }
        const double window = Median(runs);
        const std::string target = "< " + std::to_string(static_cast<int>(c.targetMs)) + " ms";
        Figure("window closed to process gone, " + std::to_string(c.listed) + " listed devices (median)", window, "ms",
               target, window < c.targetMs);
        met = met && window < c.targetMs;
    }

    const int idleMs = options.quick ? 2000 : 10000;
    for (const char* mode : {"idle-udev", "idle-rescan"}) {
        if (!RunChild(QCoreApplication::applicationFilePath(),
                      {QStringLiteral("--window-child"), QString::fromLatin1(mode), QString::number(kListed),
                       QString::number(idleMs)},
                      DoubleEnvironment(QStringLiteral("tessaro=10"), false), &wall, &out)) {
            Note("the idle child did not finish");
            return false;
        }
        double cpu = 0;
        if (std::sscanf(out.c_str(), "idle_cpu=%lf", &cpu) != 1) {
            Note("unexpected child output: " + out);
            return false;
        }
        const double per10s = cpu * 10000 / idleMs;
        Figure(std::string("idle window CPU over 10 s, 10 listed, ") +
                   (std::string(mode) == "idle-udev" ? "udev monitor" : "re-scan without udev daemon"),
               per10s, "ms", "< 20 ms", per10s < 20);
        met = met && per10s < 20;
    }
    return met;
}

} // namespace tessaro::bench
