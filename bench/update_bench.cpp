// The update against a simulated TESSARO: wall time with the real waits, and the
// host's CPU time per block with the waits taken out.
#include "bench.h"
#include "support/recording_view.h"

#include "common/clock.h"
#include "device/com_hid.h"
#include "sim/sim_backend.h"
#include "sim/tessaro_model.h"
#include "support/fake_clock.h"
#include "support/sim_rig.h"
#include "update/bios_updater.h"
#include "update/image_resource.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace tessaro::bench {
namespace {

// A link with one simulated TESSARO that holds an older Bios.
struct Bench {
    // Members are destroyed in reverse order, so the link goes first, while the model and the
    // backend still exist.
    std::shared_ptr<sim::SimBackend> backend = std::make_shared<sim::SimBackend>();
    std::shared_ptr<sim::TessaroModel> model;
    std::unique_ptr<TComHid> link;

    Bench(Clock& clock, int programBusyReads)
    {
        sim::TessaroConfig config;
        config.firmware = test::OldFirmware();
        config.programBusyReads = programBusyReads;
        model = std::make_shared<sim::TessaroModel>(std::move(config));
        backend->Attach(test::TessaroAttributes(u"BENCH"), model);
        link = std::make_unique<TComHid>(backend, clock, nullptr);
        // The device list fills while events are pumped, not when the link is constructed. The
        // round limit keeps a device that never appears from hanging the bench; the list is then
        // still empty when the constructor returns.
        for (int i = 0; i < 50 && link->Devices.empty(); ++i)
            test::Pump();
    }
};

// On failure the reason is printed and `image` is left as it was, so callers just return false.
bool LoadShippedImage(LoadedImage& image)
{
    auto loaded = LoadEmbeddedImage();
    if (!loaded) {
        std::printf("  cannot open the embedded image: %s\n", loaded.error.c_str());
        return false;
    }
    image = *loaded.image;
    return true;
}

// The sleeps the procedure must make: identification, boot mode on, after each
// block, before and after leaving the boot mode, and the final identification.
double MandatedWaitMs(int blocks)
{
    // The fixed sleeps add up to 700 ms and each block adds 30 ms: 10 blocks give 700 + 300 = 1000
    // ms.
    return 100 + 200 + 30.0 * blocks + 100 + 200 + 100;
}

} // namespace

bool UpdateWallTime(const Options& options)
{
    LoadedImage image;
    if (!LoadShippedImage(image))
        return false;
    // Both counts are odd, so the element at size / 2 is the true median; in a quick run the
    // median, best and worst are the same number.
    const int runs = options.quick ? 1 : 5;
    std::vector<double> ratios;
    double wall = 0, waits = 0;
    int blocks = 0;
    for (int i = 0; i < runs; ++i) {
        // A new device for each run: the previous one already holds the image, and this view does
        // not force a rewrite.
        Bench b(RealClock(), 0);
        QuietView view;
        BiosUpdater updater(image, RealClock(), nullptr);
        updater.SetLink(b.link.get());
        const double t0 = WallMs();
        const auto r = test::UpdateEntry(updater, view, 0);
        wall = WallMs() - t0;
        // A run that ended early would have skipped some of the waits, and its ratio would mean
        // nothing.
        if (r.outcome != UpdateOutcome::Written || view.status != "Bios is up to date") {
            std::printf("  run %d did not write the image: %s\n", i, r.message.c_str());
            return false;
        }
        blocks = r.blocksWritten;
        waits = MandatedWaitMs(blocks);
        ratios.push_back(wall / waits);
    }
    std::sort(ratios.begin(), ratios.end());
    const double median = ratios[ratios.size() / 2];
    Figure("blocks written", blocks, "");
    Figure("sum of mandated waits", waits, "ms");
    // The times in ms are rebuilt from the median ratio and the last run's waits: a ratio of 1.004
    // over 1000 ms gives 1004 ms of wall time and 4 ms of overhead.
    Figure("wall time, median of " + std::to_string(runs) + " runs", median * waits, "ms");
    Figure("overhead beyond the waits, median", (median - 1) * waits, "ms");
    Figure("wall time / mandated waits, best", ratios.front(), "");
    Figure("wall time / mandated waits, worst", ratios.back(), "");
    const bool met = median <= 1.01;
    Figure("wall time / mandated waits, median", median, "", "<= 1.01", met);
    return met;
}

bool CpuPerBlock(const Options& options)
{
    LoadedImage image;
    if (!LoadShippedImage(image))
        return false;
    test::FakeClock clock;
    Bench b(clock, 1);
    QuietView view;
    view.force = true; // the same image again on every run
    BiosUpdater updater(image, clock, nullptr);
    updater.SetLink(b.link.get());
    // It runs before the counters are read, so first-use costs stay out, and it replaces the older
    // Bios, so the measured runs all start from the same image.
    test::UpdateEntry(updater, view, 0); // warm-up

    const int runs = options.quick ? 20 : 300;
    int blocks = 0;
    const double cpu0 = ProcessCpuMs(), thread0 = ThreadCpuMs(), wall0 = WallMs();
    for (int i = 0; i < runs; ++i) {
        const auto r = test::UpdateEntry(updater, view, 0);
        if (r.outcome != UpdateOutcome::Written) {
            std::printf("  run %d failed: %s\n", i, r.message.c_str());
            return false;
        }
        blocks += r.blocksWritten;
    }
    const double cpu = ProcessCpuMs() - cpu0, thread = ThreadCpuMs() - thread0, wall = WallMs() - wall0;
    Note(std::to_string(runs) + " updates, " + std::to_string(blocks) +
         " blocks, fake clock; the simulated device's work is included");
    // Milliseconds times 1000 over blocks gives microseconds per block: 60 ms for 6000 blocks is
    // 10 us.
    Figure("wall time per block", wall * 1000 / blocks, "us");
    Figure("UI-thread CPU time per block", thread * 1000 / blocks, "us");
    const double perBlock = cpu * 1000 / blocks;
    // Only the process figure decides the result, as it also counts work done off the UI thread;
    // the other two are for comparison.
    const bool met = perBlock < 20;
    Figure("process CPU time per block", perBlock, "us", "< 20 us", met);
    return met;
}

} // namespace tessaro::bench
