// The windows under load: the debug log fed by a device that sends input reports
// without pause, and the start-up, idle cost and memory of the whole program.
#include "bench.h"

#include "app/main_window.h"
#include "common/clock.h"
#include "device/com_hid.h"
#include "diag/debug_window.h"
#include "sim/demo_devices.h"
#include "sim/sim_backend.h"
#include "sim/tessaro_model.h"
#include "update/image_resource.h"

#include <QApplication>
#include <QEventLoop>
#include <QListView>
#include <QProcess>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

namespace tessaro::bench {
bool DebugLogThroughput(const Options& options)
{
    const int reports = options.quick ? 2000 : 10000;
    TDebug debug;
    debug.show();
    CountingLog log(debug);
    auto backend = std::make_shared<sim::SimBackend>();
    hid::HidDeviceInfo info;
    info.vendorId = kTessaroVendorId;
    info.productId = kTessaroProductId;
    info.version = kTessaroVersion;
    info.serial = u"BENCH";
    auto device = std::make_shared<sim::TessaroModel>();
    backend->Attach(info, device);
    TComHid link(backend, RealClock(), &log);
    while (link.Devices.empty())
        QCoreApplication::processEvents();

    StallMeter stall;

    std::vector<std::uint8_t> report(65);
    for (std::size_t i = 0; i < report.size(); ++i)
        report[i] = static_cast<std::uint8_t>(i);
    const std::size_t before = debug.Lines().size(); // lines of the device's arrival
    const double start = WallMs();
    stall.Restart();
    // Bursts smaller than the reader's queue: a larger one pushed while the UI thread
    // is busy pushing would overflow it, and the reader would rightly drop reports.
    constexpr int kBurst = 2000;
    for (int sent = 0; sent < reports && log.dropLines == 0 && WallMs() - start < 60000;) {
        const int burst = std::min(kBurst, reports - sent);
        for (int i = 0; i < burst; ++i)
            device->PushInputReport(report);
        sent += burst;
        while (log.reports < sent && log.dropLines == 0 && WallMs() - start < 60000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    const double delivered = WallMs() - start;
    if (log.reports < reports) {
        Note("only " + std::to_string(log.reports) + " of " + std::to_string(reports) + " reports reached the log in " +
             std::to_string(int(delivered / 1000)) + " s (" + std::to_string(log.dropLines) + " drop lines)");
        stall.Stop();
        return false;
    }
    // The window tells its view of new lines in batches of its own. Watched without
    // asking the window (which would tell the rest at once), the figure ends when the
    // view has every line and has been painted.
    const auto* memo = debug.findChild<QListView*>(QStringLiteral("Memo"));
    const int expected = static_cast<int>(before) + reports * 5; // "Plain: 64" and four dump lines each
    while (memo->model()->rowCount() < expected && WallMs() - start < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    QCoreApplication::processEvents(); // the paint of the last batch
    const double total = WallMs() - start;
    stall.Stop();
    const auto lines = debug.Lines().size() - before;

    Figure("reports of 64 bytes, in bursts of 2,000", reports, "");
    Figure("lines in the log", static_cast<double>(lines), "");
    Figure("time until all were handled", delivered, "ms");
    const bool fast = total < 1000.0 * reports / 10000;
    Figure("time until every line is in the control", total, "ms", "< 1000 ms for 10,000", fast);
    const bool smooth = stall.WorstMs() < 50;
    Figure("longest stall of the event loop", stall.WorstMs(), "ms", "< 50 ms", smooth);
    debug.hide();
    return fast && smooth;
}

// Child mode: the program's own start (embedded image, debug window, main window on
// the demo devices), reporting when the window was shown and the first list was in,
// then idling with both devices listed.
int StartupChild(int idleMs)
{
    const double t0 = WallMs();
    auto loaded = LoadEmbeddedImage();
    if (!loaded)
        return 1;
    TDebug debug;
    MainServices services;
    const LoadedImage shipped = *loaded.image;
    sim::DemoOptions demo;
    services.makeBackend = [shipped, demo] { return sim::CreateDemoDevices(shipped, demo).backend; };
    services.debug = &debug;
    services.exePath = QCoreApplication::applicationFilePath().toStdString();
    services.errorBox = [](const std::string&) {};
    TMain main(std::move(*loaded.image), std::move(services));
    main.show();
    const double shown = WallMs();
    double listed = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (listed == 0 && main.ui.cbHid->count() == 2)
            listed = WallMs();
    });
    poll.start(1);
    while (listed == 0)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    poll.stop();

    const double idleCpu = IdleCpuMs(idleMs);
    std::printf("t0=%.3f shown=%.3f listed=%.3f idle_cpu=%.3f maxrss_kb=%ld\n", t0, shown, listed, idleCpu,
                PeakResidentKb());
    return 0;
}

bool StartupIdleMemory(const Options& options)
{
    const int idleMs = options.quick ? 2000 : 10000;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const double spawned = WallMs();
    child.start(QCoreApplication::applicationFilePath(), {"--startup-child", QString::number(idleMs)});
    if (!child.waitForFinished(idleMs + 20000) || child.exitCode() != 0) {
        Note("the start-up child did not finish");
        return false;
    }
    double t0 = 0, shown = 0, listed = 0, idleCpu = 0;
    long rss = 0;
    const auto out = child.readAllStandardOutput().toStdString();
    if (std::sscanf(out.c_str(), "t0=%lf shown=%lf listed=%lf idle_cpu=%lf maxrss_kb=%ld", &t0, &shown, &listed,
                    &idleCpu, &rss) != 5) {
        Note("unexpected child output: " + out);
        return false;
    }
    Figure("process start to main()", t0 - spawned, "ms");
    Figure("process start to window shown", shown - spawned, "ms");
    const double beyondTimer = listed - spawned - 100;
    const bool quick = beyondTimer < 250;
    Figure("to the first device list, beyond the 100 ms timer", beyondTimer, "ms", "< 250 ms", quick);
    const double idleFor10s = idleCpu * 10000 / idleMs;
    const bool quiet = idleFor10s < 20;
    Figure("idle CPU over 10 s, two devices listed", idleFor10s, "ms", "< 20 ms", quiet);
    const double mb = rss / 1024.0;
    const bool small = mb < 60;
    Figure("peak memory (resident)", mb, "MB", "< 60 MB", small);
    return quick && quiet && small;
}

} // namespace tessaro::bench
