// The update as the user starts it: START UPDATE clicked in the main window, shown
// and painted, with the shipped hidapi backend on the stand-in and a device that
// answers at once. The wall time is set against the waits the procedure asked
// its clock for, so the figure is what the window and the link add to them.
#include "bench.h"

#include "app/main_window.h"
#include "common/clock.h"
#include "diag/debug_window.h"
#include "hiddouble/hid_double.h"
#include "platform/hidapi_backend.h"
#include "sim/tessaro_model.h"
#include "support/sim_rig.h"
#include "update/image_resource.h"
#include "support/udev_control.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace tessaro::bench {
namespace {

// The real clock, adding up the sleeps asked of it and keeping their sequence.
struct SummingClock final : Clock {
    std::int64_t NowMs() override { return RealClock().NowMs(); }
    void SleepMs(std::uint32_t ms) override
    {
        askedMs += ms;
        sleeps.push_back(ms);
        RealClock().SleepMs(ms);
    }
    double askedMs = 0;
    std::vector<std::uint32_t> sleeps;
};

// The reference: the same sleeps in the same order, on the same thread, nothing else.
double SleepsAloneMs(const std::vector<std::uint32_t>& sleeps)
{
    const double t0 = WallMs();
    for (const std::uint32_t ms : sleeps)
        RealClock().SleepMs(ms);
    return WallMs() - t0;
}

// Counts the paint events a widget gets: proof that the window paints during the run.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

void Settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

bool WindowUpdateWallTime(const Options& options)
{
    auto loaded = LoadEmbeddedImage();
    if (!loaded) {
        Note("cannot open the embedded image: " + loaded.error);
        return false;
    }
    hiddouble::Reset();
    QTemporaryDir dir; // the settings file goes here, not next to the benchmark
    const std::string control = (dir.path() + QStringLiteral("/udev-control")).toStdString();
    test::UdevControl daemon(control);
    daemon.Set(test::UdevControl::State::Listening);
    sim::TessaroConfig config;
    config.firmware = test::OldFirmware();
    config.programBusyReads = 0; // the device answers at once: only the host's time is measured
    auto model = std::make_shared<sim::TessaroModel>(config);
    hiddouble::Plug({kTessaroVendorId, kTessaroProductId, kTessaroVersion, u"BENCH", {}}, model);

    SummingClock clock;
    TDebug debug; // as in the program: the debug window exists, hidden
    MainServices services;
    services.makeBackend = [control] {
        return std::make_shared<hid::HidapiBackend>(hid::HidapiBackend::Options{control, 1000});
    };
    services.clock = &clock;
    services.debug = &debug;
    services.exePath = (dir.path() + QStringLiteral("/tessaro-update")).toStdString();
    services.errorBox = [](const std::string& text) { Note("error box: " + text); };
    services.beep = [] {};
    bool force = false;
    services.ctrlDown = [&force] { return force; };
    auto main = std::make_unique<TMain>(std::move(*loaded.image), std::move(services));
    main->show();
    while (main->ui.cbHid->count() != 1 || !main->ui.ButStart->isEnabled())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    Settle(300); // the start-up identification and the first paints are over

    PaintCounter counter;
    main->ui.pBar->installEventFilter(&counter);
    const int runs = options.quick ? 1 : 9;
    std::vector<double> ratios, walls, refRatios, shares;
    std::size_t sleepCount = 0;
    double waits = 0;
    int blocks = 0, paints = 0;
    bool ok = true;
    for (int i = 0; i < runs && ok; ++i) {
        force = i > 0; // the device holds the image after the first run: Ctrl writes it again
        clock.askedMs = 0;
        clock.sleeps.clear();
        counter.paints = 0;
        const double t0 = WallMs();
        main->ui.ButStart->click();
        const double wall = WallMs() - t0;
        const UpdateResult r = main->LastUpdate();
        if (r.outcome != UpdateOutcome::Written || main->ui.sBar->StatusText() != QStringLiteral("Bios is up to date")) {
            Note("run " + std::to_string(i) + " did not write the image: " + r.message);
            ok = false;
            break;
        }
        blocks = r.blocksWritten;
        waits = clock.askedMs;
        paints = counter.paints;
        walls.push_back(wall);
        ratios.push_back(wall / waits);
        Settle(100); // the list change held back during the run is taken in
        // Right after each run, under the same load: what the sleeps alone take.
        sleepCount = clock.sleeps.size();
        const double alone = SleepsAloneMs(clock.sleeps);
        refRatios.push_back(alone / waits);
        shares.push_back(wall - alone);
        Settle(20);
    }
    main->ui.pBar->removeEventFilter(&counter);
    main.reset();
    hiddouble::Reset();
    if (!ok)
        return false;

    for (auto* v : {&ratios, &walls, &refRatios, &shares})
        std::sort(v->begin(), v->end());
    const double median = ratios[ratios.size() / 2];
    const double wall = walls[walls.size() / 2];
    Figure("blocks written", blocks, "");
    Figure("progress-bar paints during a run", paints, "");
    Figure("waits asked of the clock (" + std::to_string(sleepCount) + " sleeps)", waits, "ms");
    Figure("wall time, median of " + std::to_string(runs) + " runs", wall, "ms");
    Figure("beyond the waits, over the blocks written", (wall - waits) / std::max(blocks, 1), "ms");
    Figure("wall time / waits, min", ratios.front(), "");
    Figure("wall time / waits, max", ratios.back(), "");
    Figure("wall time / waits, median", median, "");
    Figure("reference: the same sleeps alone / waits, min", refRatios.front(), "");
    Figure("reference: the same sleeps alone / waits, max", refRatios.back(), "");
    Figure("reference: the same sleeps alone / waits, median", refRatios[refRatios.size() / 2], "");
    Figure("window's share (wall time - the same sleeps alone), min", shares.front(), "ms");
    const bool everyMet = shares.back() <= 10;
    Figure("window's share (wall time - the same sleeps alone), max", shares.back(), "ms", "<= 10 ms in every update",
           everyMet);
    const double share = shares[shares.size() / 2];
    const bool met = share <= 10;
    Figure("window's share (wall time - the same sleeps alone), median", share, "ms", "<= 10 ms", met);
    return met && everyMet;
}

} // namespace tessaro::bench
