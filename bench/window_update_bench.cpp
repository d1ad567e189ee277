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
#include "support/udev_control.h"
#include "update/image_resource.h"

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

// The real clock, adding up the sleeps asked of it and keeping their sequence; it
// also times the stretches between the sleeps (the window's and the link's own
// work) and what each sleep ran on past its asked time (the machine's).
struct SummingClock final : Clock {
    std::int64_t NowMs() override { return RealClock().NowMs(); }
    void SleepMs(std::uint32_t ms) override
    {
        const double t0 = WallMs();
        askedMs += ms;
        sleeps.push_back(ms);
        stretches.push_back(t0 - lastWake);
        RealClock().SleepMs(ms);
        lastWake = WallMs();
        overshootMs += lastWake - t0 - ms;
    }
    void Start()
    {
        askedMs = overshootMs = 0;
        sleeps.clear();
        stretches.clear();
        lastWake = WallMs();
    }
    double askedMs = 0, overshootMs = 0, lastWake = 0;
    std::vector<std::uint32_t> sleeps;
    std::vector<double> stretches; // before each sleep, from the click or the last wake-up
};

// The reference: the same sleeps in the same order, on the same thread, nothing
// else; `overshoot` gets what they ran on past the asked time together.
double SleepsAloneMs(const std::vector<std::uint32_t>& sleeps, double* overshoot)
{
    const double t0 = WallMs();
    *overshoot = 0;
    for (const std::uint32_t ms : sleeps) {
        const double s0 = WallMs();
        RealClock().SleepMs(ms);
        *overshoot += WallMs() - s0 - ms;
    }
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
    // Where each update's share went: the work between the sleeps, and the sleeps'
    // own overshoot against that of the same sleeps alone.
    struct Run {
        double share = 0, work = 0, longest = 0, tail = 0, overshoot = 0, referenceOvershoot = 0;
        std::size_t longestBefore = 0;
    };
    std::vector<Run> perRun;
    std::size_t sleepCount = 0;
    double waits = 0;
    int blocks = 0, paints = 0;
    bool ok = true;
    for (int i = 0; i < runs && ok; ++i) {
        force = i > 0; // the device holds the image after the first run: Ctrl writes it again
        counter.paints = 0;
        const double t0 = WallMs();
        clock.Start();
        main->ui.ButStart->click();
        const double end = WallMs();
        const double wall = end - t0;
        const UpdateResult r = main->LastUpdate();
        if (r.outcome != UpdateOutcome::Written ||
            main->ui.sBar->StatusText() != QStringLiteral("Bios is up to date")) {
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
        Run run;
        run.overshoot = clock.overshootMs;
        run.tail = end - clock.lastWake;
        run.work = run.tail;
        for (std::size_t k = 0; k < clock.stretches.size(); ++k) {
            run.work += clock.stretches[k];
            if (clock.stretches[k] > run.longest) {
                run.longest = clock.stretches[k];
                run.longestBefore = k;
            }
        }
        const double alone = SleepsAloneMs(clock.sleeps, &run.referenceOvershoot);
        refRatios.push_back(alone / waits);
        shares.push_back(wall - alone);
        run.share = shares.back();
        perRun.push_back(run);
        Settle(20);
    }
    main->ui.pBar->removeEventFilter(&counter);
    main.reset();
    hiddouble::Reset();
    if (!ok)
        return false;

    const auto worst = *std::max_element(perRun.begin(), perRun.end(),
                                         [](const Run& a, const Run& b) { return a.share < b.share; });
    std::vector<double> works, longest;
    for (const Run& r : perRun) {
        works.push_back(r.work);
        longest.push_back(r.longest);
    }
    std::sort(works.begin(), works.end());
    std::sort(longest.begin(), longest.end());
    Figure("work between the sleeps (click to return, sleeps left out), median", works[works.size() / 2], "ms");
    Figure("longest stretch between two sleeps, median over the updates", longest[longest.size() / 2], "ms");
    Note("the worst update: share " + std::to_string(worst.share) + " ms = work between the sleeps " +
         std::to_string(worst.work) + " ms (longest " + std::to_string(worst.longest) + " ms, before sleep " +
         std::to_string(worst.longestBefore + 1) + " of " + std::to_string(sleepCount) + "; after the last " +
         std::to_string(worst.tail) + " ms) + its sleeps' overshoot " + std::to_string(worst.overshoot) +
         " ms - the same sleeps' overshoot alone " + std::to_string(worst.referenceOvershoot) + " ms");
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
