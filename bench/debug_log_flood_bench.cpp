// The debug log under a flood of input reports: one report of 64 data bytes every
// millisecond. Each run is a child process of its own, so its peak resident memory
// (its own VmHWM) is the log's alone.
//
// Two kinds of run:
// - "fed": 10 minutes' worth of reports (600,000, five lines each) handed to the log
//   faster than real time, 40 at a time (what arrives between two batches of the
//   log), window hidden and shown. The log's size after ten minutes does not depend
//   on how fast the minutes passed.
// - "live": the shown window with the device link on the hidapi stand-in, a device
//   pushing a report into its node every millisecond in real time; the shipped reader
//   reads them and the UI thread logs them. Here the event loop's longest stall and
//   the CPU time of the window's own threads (UI thread and reader) are measured too;
//   the stand-in's threads (the device feeding its node) are left out.
#include "bench.h"

#include "common/clock.h"
#include "device/com_hid.h"
#include "diag/debug_window.h"
#include "hiddouble/hid_double.h"
#include "platform/hidapi_backend.h"
#include "support/udev_control.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QListView>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

namespace tessaro::bench {
namespace {

constexpr int kReportsPerBatch = 40;

} // namespace

int DebugLogFloodChild(int reports, bool shown, int maxLines)
{
    TDebug debug;
    if (maxLines > 0)
        debug.SetMaxLines(maxLines); // a smaller bound reaches a full log sooner (profiling runs)
    if (shown)
        debug.show();
    QCoreApplication::processEvents();
    const long before = PeakResidentKb();
    std::vector<std::uint8_t> report(64);
    for (std::size_t i = 0; i < report.size(); ++i)
        report[i] = static_cast<std::uint8_t>(i * 7);
    const double start = WallMs();
    for (int i = 0; i < reports; ++i) {
        report[0] = static_cast<std::uint8_t>(i);
        debug.AddLine("Plain: 64");
        debug.HexDump(report.data(), static_cast<std::uint32_t>(report.size()));
        if ((i + 1) % kReportsPerBatch == 0) {
            if (shown)
                debug.Memo(); // the batch the flush timer would take
            QCoreApplication::processEvents();
        }
    }
    const long fed = PeakResidentKb();
    const auto lines = debug.Lines().size();
    const double wall = WallMs() - start;
    std::printf("lines=%zu wall_ms=%.1f rss_before_kb=%ld maxrss_kb=%ld\n", lines, wall, before, fed);
    return 0;
}

int DebugLogLiveChild(int seconds)
{
    hiddouble::Reset();
    QTemporaryDir dir;
    const std::string control = (dir.path() + QStringLiteral("/udev-control")).toStdString();
    test::UdevControl daemon(control);
    daemon.Set(test::UdevControl::State::Listening);
    // A listed device whose feature reports nobody uses: only its input reports count here.
    const std::string path = hiddouble::Plug({kTessaroVendorId, kTessaroProductId, kTessaroVersion, u"FLOOD", {}},
                                             nullptr);
    hiddouble::SetInputBuffer(path, 64); // what a hidraw node holds unread

    TDebug debug;
    debug.show();
    CountingLog log(debug);
    auto backend = std::make_shared<hid::HidapiBackend>(hid::HidapiBackend::Options{control, 1000});
    TComHid link(backend, RealClock(), &log);
    while (link.Devices.size() != 1)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const long before = PeakResidentKb();

    std::atomic<bool> done{false};
    std::atomic<long> pushed{0};
    std::thread device([&] {
        std::vector<std::uint8_t> report(65);
        auto next = std::chrono::steady_clock::now();
        for (long i = 0; !done; ++i) {
            for (std::size_t b = 1; b < report.size(); ++b)
                report[b] = static_cast<std::uint8_t>(i + static_cast<long>(b));
            hiddouble::PushInput(path, report);
            pushed = i + 1;
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
        }
    });

    StallMeter stall(5); // a 5 ms heartbeat: fine enough for 50 ms, light on the CPU figure
    const double uiCpu0 = ThreadCpuMs();
    const double readerCpu0 = NamedThreadsCpuMs("hid-reader");
    const double start = WallMs();
    QEventLoop run;
    QTimer::singleShot(seconds * 1000, &run, &QEventLoop::quit);
    run.exec();
    const double wall = WallMs() - start;
    const double uiCpu = ThreadCpuMs() - uiCpu0;
    const double readerCpu = NamedThreadsCpuMs("hid-reader") - readerCpu0;
    const double worst = stall.WorstMs();
    stall.Stop();
    done = true;
    device.join();
    // What was pushed reaches the log once the node and the reader's queue are empty.
    const double drainEnd = WallMs() + 5000;
    while (log.reports + hiddouble::InputDropped(path) < pushed && WallMs() < drainEnd)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // The peak is read before Lines(): its copy of every kept line is this program's
    // read of the log, not the window's (the order of printf's arguments is unspecified).
    const long peak = PeakResidentKb();
    const std::size_t kept = debug.Lines().size();
    std::printf("pushed=%ld logged=%ld drop_lines=%ld lost_in_node=%d wall_ms=%.1f ui_cpu_ms=%.1f reader_cpu_ms=%.1f "
                "worst_stall_ms=%.1f rss_before_kb=%ld maxrss_kb=%ld lines=%zu\n",
                pushed.load(), log.reports, log.dropLines, hiddouble::InputDropped(path), wall, uiCpu, readerCpu, worst,
                before, peak, kept);
    return 0;
}

bool DebugLogFlood(const Options& options)
{
    const int reports = options.quick ? 60000 : 600000; // 1 a millisecond for 1 or 10 minutes
    Note(std::to_string(reports) + " reports fed faster than real time, 40 per batch of the log");
    bool met = true;
    for (const bool shown : {false, true}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--flood-child", QString::number(reports), shown ? "shown" : "hidden"});
        if (!child.waitForFinished(30 * 60 * 1000) || child.exitCode() != 0) {
            Note("the flood child did not finish");
            return false;
        }
        std::size_t lines = 0;
        double wall = 0;
        long before = 0, rss = 0;
        const auto out = child.readAllStandardOutput().toStdString();
        if (std::sscanf(out.c_str(), "lines=%zu wall_ms=%lf rss_before_kb=%ld maxrss_kb=%ld", &lines, &wall, &before,
                        &rss) != 4) {
            Note("unexpected child output: " + out);
            return false;
        }
        const std::string window = shown ? "fed, window shown" : "fed, window hidden";
        Figure("lines kept (" + window + ")", static_cast<double>(lines), "");
        Figure("time to feed all reports (" + window + ")", wall / 1000, "s");
        Figure("peak memory before the flood (" + window + ")", before / 1024.0, "MB");
        const bool small = rss / 1024.0 < 60;
        Figure("peak memory, VmHWM (" + window + ")", rss / 1024.0, "MB", "< 60 MB", small);
        met = met && small;
    }

    const int seconds = options.quick ? 60 : 600;
    Note("live: the shown window, 1 report/ms from a device on the stand-in for " + std::to_string(seconds) +
         " s in real time");
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {"--live-flood-child", QString::number(seconds)});
    if (!child.waitForFinished((seconds + 120) * 1000) || child.exitCode() != 0) {
        Note("the live flood child did not finish");
        return false;
    }
    long pushed = 0, logged = 0, dropLines = 0, before = 0, rss = 0;
    int lostInNode = 0;
    double wall = 0, uiCpu = 0, readerCpu = 0, worst = 0;
    std::size_t lines = 0;
    const auto out = child.readAllStandardOutput().toStdString();
    if (std::sscanf(out.c_str(),
                    "pushed=%ld logged=%ld drop_lines=%ld lost_in_node=%d wall_ms=%lf ui_cpu_ms=%lf reader_cpu_ms=%lf "
                    "worst_stall_ms=%lf rss_before_kb=%ld maxrss_kb=%ld lines=%zu",
                    &pushed, &logged, &dropLines, &lostInNode, &wall, &uiCpu, &readerCpu, &worst, &before, &rss,
                    &lines) != 11) {
        Note("unexpected child output: " + out);
        return false;
    }
    Figure("live: reports pushed", static_cast<double>(pushed), "");
    Figure("live: reports logged", static_cast<double>(logged), "");
    Figure("live: reports lost (node full, reader queue full)", static_cast<double>(pushed - logged), "");
    Figure("live: of them lost in the device's node", lostInNode, "");
    Figure("live: lines kept", static_cast<double>(lines), "");
    Figure("live: peak memory before the flood", before / 1024.0, "MB");
    const bool small = rss / 1024.0 < 60;
    Figure("live: peak memory, VmHWM", rss / 1024.0, "MB", "< 60 MB", small);
    const bool smooth = worst <= 50;
    Figure("live: longest event-loop stall (5 ms heartbeat)", worst, "ms", "<= 50 ms", smooth);
    Figure("live: reader thread CPU, % of a core", 100 * readerCpu / wall, "%");
    Figure("live: UI thread CPU, % of a core", 100 * uiCpu / wall, "%");
    const double cpu = 100 * (uiCpu + readerCpu) / wall;
    const bool light = cpu <= 11.5;
    Figure("live: window CPU (UI thread + reader), % of a core", cpu, "%", "<= 11.5 %", light);
    return met && small && smooth && light;
}

} // namespace tessaro::bench
