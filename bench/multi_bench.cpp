// Many simulated TESSAROs at once, through the shipped hidapi backend on the
// hidapi stand-in: update --all against one device's update, host CPU and memory
// with 32 devices, and watch's time from arrival to first frame.
#include "bench.h"

#include "cli/cli_args.h"
#include "cli/console.h"
#include "cli/multi_commands.h"
#include "common/clock.h"
#include "device/com_hid.h"
#include "hiddouble/hid_double.h"
#include "platform/descriptor_table.h"
#include "platform/hidapi_backend.h"
#include "sim/tessaro_model.h"
#include "support/instant_clock.h"
#include "support/sim_rig.h"
#include "support/udev_control.h"
#include "update/image_resource.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessaro::bench {
namespace {

// A link on the shipped backend with `n` zero-latency simulated TESSAROs behind
// the stand-in, holding an older Bios (or the image's). `udev`: a udev daemon
// runs, so arrivals are told at once; else the backend scans once a second.
struct Devices {
    // Members are initialised in this order and each needs the one before: the path comes from the
    // directory, the daemon from the path. Destroyed in reverse, the daemon goes before its
    // directory is removed.
    QTemporaryDir dir;
    std::string control = (dir.path() + QStringLiteral("/control")).toStdString();
    test::UdevControl daemon{control};
    std::vector<std::shared_ptr<sim::TessaroModel>> models;
    std::unique_ptr<TComHid> link;

    // Returns once all n devices are listed or the pumping below gives up, so a caller that needs
    // them all compares Devices.size() with n itself. With n = 0 it starts with an empty list, and
    // Add can plug devices in later.
    explicit Devices(int n, bool udev = true)
    {
        hiddouble::Reset();
        // Done before the backend exists, so that it finds the socket listening at its control
        // path when it starts.
        if (udev)
            daemon.Set(test::UdevControl::State::Listening);
        // Plugged before the link is made, so the devices are already there for its first scan.
        for (int i = 0; i < n; ++i)
            Add(test::OldFirmware());
        link = std::make_unique<TComHid>(
            std::make_shared<hid::HidapiBackend>(hid::HidapiBackend::Options{control, 1000}), RealClock(), nullptr);
        // Bounded, so a device that is never listed cannot hang the benchmark; the list is then
        // just short.
        for (int i = 0; i < 1000 && int(link->Devices.size()) < n; ++i)
            test::Pump();
    }
    ~Devices()
    {
        link.reset();
        hiddouble::Reset();
    }
    std::shared_ptr<sim::TessaroModel> Add(std::vector<std::uint8_t> firmware)
    {
        sim::TessaroConfig config;
        config.firmware = std::move(firmware);
        // The device never answers that it is busy programming, so the time measured is the host's
        // and the protocol's own waits.
        config.programBusyReads = 0;
        models.push_back(std::make_shared<sim::TessaroModel>(std::move(config)));
        // Counted after the push, so the first device has n = 1 and the serial BENCH-B0, and the
        // 26th has n = 26 and BENCH-A1. Remainder and quotient together make each serial
        // different; at n = 256 it is BENCH-W9.
        const auto n = models.size();
        hiddouble::Plug(
            {kTessaroVendorId,
             kTessaroProductId,
             kTessaroVersion,
             u"BENCH-" + std::u16string(1, char16_t(u'A' + n % 26)) + std::u16string(1, char16_t(u'0' + n / 26)),
             {}},
            models.back());
        return models.back();
    }
};

// A console that discards what is written to it, so terminal output does not weigh on the timings
// or mix with the figures a child prints.
struct Quiet {
    cli::Console console;
    Quiet()
    {
        console.out = std::fopen("/dev/null", "w");
        console.err = console.out;
    }
    // Both streams are the same handle, so it is closed once.
    ~Quiet() { std::fclose(console.out); }
};

// Copies the embedded image into the caller's object. On failure it prints a note, returns false
// and leaves the object as it was.
bool LoadShipped(LoadedImage& image)
{
    auto loaded = LoadEmbeddedImage();
    if (!loaded) {
        Note("cannot open the embedded image: " + loaded.error);
        return false;
    }
    image = *loaded.image;
    return true;
}

// update --all over the listed devices, as `update --all --json` runs it, quietly:
// its exit code.
int RunAll(Devices& d, LoadedImage& image, Clock& clock)
{
    d.link->HoldDeviceChanges();
    Quiet quiet;
    cli::CliArgs args;
    args.command = cli::Command::Update;
    args.all = true;
    args.json = true;
    return cli::RunUpdateAll(*d.link, image, args, quiet.console, clock);
}

// update --all over `n` devices with the real waits; wall time in ms, or -1.
// `cpuMs`: the process's CPU time for the command alone, setting up the devices left out.
double UpdateAllMs(LoadedImage& image, int n, int* blocks = nullptr, double* cpuMs = nullptr,
                   Clock& clock = RealClock())
{
    // Plugging and listing happen here, before the clocks are read, so neither counts in the wall
    // or CPU time.
    Devices d(n);
    if (int(d.link->Devices.size()) != n)
        return -1;
    const double t0 = WallMs(), cpu0 = ProcessCpuMs();
    const int code = RunAll(d, image, clock);
    const double wall = WallMs() - t0;
    // Stored even when the command failed; the block count below is stored after a success alone.
    if (cpuMs)
        *cpuMs = ProcessCpuMs() - cpu0;
    if (code != 0)
        return -1;
    // The sum over all devices, so dividing the CPU time by it gives the cost per block per
    // device.
    if (blocks) {
        *blocks = 0;
        for (const auto& m : d.models)
            *blocks += m->blocksWritten;
    }
    return wall;
}

} // namespace

namespace {

// What a child running update --all showed from outside: its peak threads and
// descriptors, sampled every 10 ms while it ran.
struct ChildPeaks {
    int threads = 0;
    int descriptors = 0;
};

// Reads the thread count from the process's status in /proc: a line "Threads:" followed by a tab
// and 12 gives 12, as atoi skips the tab. Returns 0 when the process is gone, which leaves a
// running maximum unchanged.
int CountThreads(qint64 pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Threads:", 0) == 0)
            return std::atoi(line.c_str() + 8);
    return 0;
}

// Counts the entries of the process's fd directory in /proc. The error-code overloads keep a child
// that exits midway from throwing; the count reached so far is returned.
int CountDescriptors(qint64 pid)
{
    std::error_code error;
    int n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
         !error && it != end; it.increment(error))
        ++n;
    return n;
}

struct WallRun {
    // Stays negative unless the child exited with 0 and its line was parsed in full, so callers
    // test this field for failure.
    double wallMs = -1;
    double peakMb = 0;
    double firstFramesMs = 0; // spread of the units' first frames
    int threadsBeforeGrowth = 0;
    ChildPeaks peaks;
};

// update --all of `devices` in a fresh child of the benchmark, so the process and
// its descriptor table are new, as the command line's are; `grow`: the table is
// grown before the workers start, as the command line does.
WallRun RunWallChild(int devices, bool grow)
{
    WallRun run;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                {"--wall-child", QString::number(devices), grow ? QStringLiteral("grow") : QStringLiteral("no-grow")});
    if (!child.waitForStarted(10000))
        return run;
    const qint64 pid = child.processId();
    // The 10 ms wait is also the sampling interval. It returns false both when the time is up and
    // when the process has already ended, so the state is checked too, or the loop could go on
    // forever. Sampling starts with the process, so the peaks include its setting up.
    while (!child.waitForFinished(10)) {
        if (child.state() == QProcess::NotRunning)
            break;
        run.peaks.threads = std::max(run.peaks.threads, CountThreads(pid));
        run.peaks.descriptors = std::max(run.peaks.descriptors, CountDescriptors(pid));
    }
    // The child prints its line even after a failed update; its exit code is what marks those
    // numbers as unusable.
    if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
        return run;
    const auto out = child.readAllStandardOutput().toStdString();
    long peakKb = 0;
    double wall = 0, spread = 0;
    // The format must stay in step with the printf in WallChild. Fewer than four matched fields
    // leave the run marked as failed.
    if (std::sscanf(out.c_str(), "wall=%lf peak_kb=%ld first_frames_ms=%lf threads_before=%d", &wall, &peakKb, &spread,
                    &run.threadsBeforeGrowth) == 4) {
        run.wallMs = wall;
        run.peakMb = peakKb / 1024.0;
        run.firstFramesMs = spread;
    }
    return run;
}

} // namespace

int WallChild(int devices, bool grow)
{
    // Taken before the table grows: Linux makes a process whose threads share a descriptor table
    // wait when that table is enlarged, so this count tells whether the growth below could meet
    // that wait.
    const int threadsBefore = CountThreads(QCoreApplication::applicationPid());
    // Has to come before the devices are listed, since their readers open the descriptors the
    // table must hold.
    if (grow)
        hid::ReserveDescriptors(4096); // what the command line asks for
    LoadedImage image;
    if (!LoadShipped(image))
        return 1;
    // The units' first frames, each unit's own first frame stamped as it goes.
    Devices d(devices);
    if (int(d.link->Devices.size()) != devices)
        return 1;
    // One stamp per unit, with 0 meaning no frame yet. The hook and this list share ownership, so
    // a stamp outlives whichever of them goes first; it is atomic because frames may arrive on
    // other threads than this one.
    std::vector<std::shared_ptr<std::atomic<double>>> firsts;
    for (auto& m : d.models) {
        auto first = std::make_shared<std::atomic<double>>(0);
        firsts.push_back(first);
        m->onFrame = [first](const std::array<std::uint8_t, 64>&) {
            // A fresh zero for each frame: a failed exchange overwrites its expected value with
            // the stored one. The exchange succeeds on the first frame, and later frames leave the
            // stamp alone.
            double none = 0;
            first->compare_exchange_strong(none, WallMs());
        };
    }
    const double t0 = WallMs();
    const int code = RunAll(d, image, RealClock());
    const double wall = WallMs() - t0;
    // The spread is the latest stamp minus the earliest: units first written at 5000.0 and 5003.5
    // ms give 3.5 ms.
    double earliest = 1e300, latest = 0;
    for (const auto& f : firsts) {
        earliest = std::min(earliest, f->load());
        latest = std::max(latest, f->load());
    }
    std::printf("wall=%.3f peak_kb=%ld first_frames_ms=%.3f threads_before=%d\n", wall, PeakResidentKb(),
                latest - earliest, threadsBefore);
    return code == 0 ? 0 : 1;
}

// Each round runs all sizes in fresh children and divides each wall time by that of the single
// device in the same round, so a slow spell of the machine weighs on both sides. The median of
// these ratios is held against the target. One failed child ends the section.
bool UpdateAllWallTime(const Options& options)
{
    const int runs = options.quick ? 1 : 3;
    struct Size {
        int devices;
        double target; // wall of this many / wall of one; 0: none
    };
    // The single device must stay first, since its wall time is the divisor for the sizes after
    // it. With 2000 ms for one and 2080 ms for 256 the ratio is 1.04, within 1.05.
    const Size sizes[] = {{1, 0}, {8, 1.15}, {128, 1.03}, {256, 1.05}};
    std::map<int, std::vector<double>> ratios, walls, spreads, peakMb;
    std::map<int, ChildPeaks> peaks;
    std::vector<double> ungrown, ungrownSpread;
    int threadsBefore = 0;
    for (int r = 0; r < runs; ++r) {
        double one = 0;
        for (const auto& size : sizes) {
            const auto run = RunWallChild(size.devices, true);
            if (run.wallMs < 0) {
                Note("a run of " + std::to_string(size.devices) + " did not write every device");
                return false;
            }
            if (size.devices == 1)
                one = run.wallMs;
            walls[size.devices].push_back(run.wallMs);
            ratios[size.devices].push_back(run.wallMs / one);
            spreads[size.devices].push_back(run.firstFramesMs);
            peakMb[size.devices].push_back(run.peakMb);
            // Threads and descriptors keep the highest value of all rounds, while the other
            // figures are medians.
            peaks[size.devices].threads = std::max(peaks[size.devices].threads, run.peaks.threads);
            peaks[size.devices].descriptors = std::max(peaks[size.devices].descriptors, run.peaks.descriptors);
            threadsBefore = std::max(threadsBefore, run.threadsBeforeGrowth);
        }
        // The reference: 256 with the table left to grow as descriptors are opened.
        const auto run = RunWallChild(256, false);
        // A reference run that failed is left out and does not affect the result of the section.
        if (run.wallMs > 0) {
            ungrown.push_back(run.wallMs / one);
            ungrownSpread.push_back(run.firstFramesMs);
        }
    }
    Note("each run in a fresh child process; threads of the child before the table grows: " +
         std::to_string(threadsBefore));
    bool met = true;
    for (const auto& size : sizes) {
        const std::string n = std::to_string(size.devices);
        Figure("update --all, " + n + " devices, wall, median of " + std::to_string(runs), Median(walls[size.devices]),
               "ms");
        Figure("  first frames of the " + n + " units, spread, median", Median(spreads[size.devices]), "ms");
        Figure("  peak memory (child's VmHWM), median", Median(peakMb[size.devices]), "MB");
        Figure("  peak threads (sampled every 10 ms)", peaks[size.devices].threads, "");
        Figure("  peak descriptors (sampled every 10 ms)", peaks[size.devices].descriptors, "");
        if (size.target > 0) {
            const double median = Median(ratios[size.devices]);
            char target[32];
            std::snprintf(target, sizeof target, "<= %.2f", size.target);
            const bool ok = median <= size.target;
            Figure("  " + n + " devices / 1 device, median", median, "", target, ok);
            met = met && ok;
        }
    }
    if (!ungrown.empty()) {
        Figure("reference: 256 / 1, table not grown first, median", Median(ungrown), "");
        Figure("reference: first-frame spread of 256, table not grown first, median", Median(ungrownSpread), "ms");
    }
    return met;
}

// Updates the same number of devices twice in one process, first with the real waits and then with
// a clock that does not wait, and prints both on one line for UpdateAllCpuMemory. The exit code is
// 1 if either run failed, though the line is printed all the same.
int MultiChild(int devices)
{
    LoadedImage image;
    if (!LoadShipped(image))
        return 1;
    int blocks = 0;
    double cpu = 0;
    const double wall = UpdateAllMs(image, devices, &blocks, &cpu);
    // Read between the two runs because a peak never falls again: afterwards it could be that of
    // the second run.
    const long peakKb = PeakResidentKb(); // the child's own, before the run below
    // The same without waiting: what the host does per block, the sleeps' wake-ups left out.
    test::InstantClock instant;
    int instantBlocks = 0;
    double instantCpu = 0;
    const double instantWall = UpdateAllMs(image, devices, &instantBlocks, &instantCpu, instant);
    std::printf("wall=%.3f cpu=%.3f blocks=%d maxrss_kb=%ld nowait_cpu=%.3f nowait_blocks=%d\n", wall, cpu, blocks,
                peakKb, instantCpu, instantBlocks);
    return wall < 0 || instantWall < 0 ? 1 : 0;
}

// Runs in a child so that the peak memory is that of the 32 devices alone and not of sections that
// ran earlier in this process.
bool UpdateAllCpuMemory(const Options&)
{
    constexpr int kDevices = 32;
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), {"--multi-child", QString::number(kDevices)});
    // The 60 seconds cover both of the child's updates. A child that could not be started also
    // ends up here.
    if (!child.waitForFinished(60000) || child.exitCode() != 0) {
        Note("the child did not write all devices");
        return false;
    }
    double wall = 0, cpu = 0, nowaitCpu = 0;
    int blocks = 0, nowaitBlocks = 0;
    long rss = 0;
    const auto out = child.readAllStandardOutput().toStdString();
    // The six fields follow the printf in MultiChild. A zero block count is refused because both
    // counts are divisors below.
    if (std::sscanf(out.c_str(), "wall=%lf cpu=%lf blocks=%d maxrss_kb=%ld nowait_cpu=%lf nowait_blocks=%d", &wall,
                    &cpu, &blocks, &rss, &nowaitCpu, &nowaitBlocks) != 6 ||
        blocks == 0 || nowaitBlocks == 0) {
        Note("unexpected child output: " + out);
        return false;
    }
    Note(std::to_string(kDevices) + " devices, " + std::to_string(blocks) +
         " blocks in all; the simulated devices' work is included");
    Figure("wall time, real waits", wall, "ms");
    Figure("process CPU per block per device, real waits", cpu * 1000 / blocks, "us");
    // Milliseconds times 1000 over blocks gives microseconds per block: 64 ms over 3200 blocks is
    // 20 us, which still meets the target.
    const double perBlock = nowaitCpu * 1000 / nowaitBlocks;
    const bool light = perBlock <= 20;
    Figure("process CPU per block per device, waits excluded", perBlock, "us", "<= 20 us", light);
    const double mb = rss / 1024.0;
    const bool small = mb <= 60;
    Figure("peak memory (resident)", mb, "MB", "<= 60 MB", small);
    return light && small;
}

namespace {

// Arrival to first frame for `arrivals` devices plugged one after another, in ms.
std::vector<double> ArrivalLatencies(LoadedImage& image, bool udev, int arrivals)
{
    // The devices are given the firmware of the image itself, so watch finds them current and the
    // figure is the time to its first question, not that of an update.
    const std::vector<std::uint8_t> current(image.stream.Bytes().begin(), image.stream.Bytes().end());
    Devices d(0, udev);
    Quiet quiet;
    cli::CliArgs args;
    args.command = cli::Command::Watch;
    args.json = true;

    std::vector<double> latencies;
    double arrivedAt = 0;
    // Shared with the hooks of the models, which are destroyed after the locals declared from here
    // on.
    auto firstFrame = std::make_shared<std::atomic<double>>(0);
    bool waiting = false;
    // A small state machine run from within RunWatch: it takes the latency of the device under way
    // once its first frame is stamped, then plugs in the next one. It does not wait itself, so
    // watch's own loop goes on between calls.
    const auto step = [&] {
        if (int(latencies.size()) >= arrivals)
            return;
        if (waiting && *firstFrame > 0) {
            latencies.push_back(*firstFrame - arrivedAt);
            waiting = false;
        }
        if (!waiting && int(latencies.size()) < arrivals) {
            *firstFrame = 0;
            // One device at a time, so a stamp can belong to the latest arrival alone. The hook is
            // set after plugging, which the 100 ms wait before the first question leaves time for.
            auto model = d.Add(current);
            model->onFrame = [firstFrame](const std::array<std::uint8_t, 64>&) {
                double none = 0;
                firstFrame->compare_exchange_strong(none, WallMs());
            };
            arrivedAt = WallMs();
            waiting = true;
        }
        // Reached once, on the call that takes the last latency; later calls return at the top.
        // RunWatch has to be handling the signal by then, as its default action would end the
        // benchmark.
        if (int(latencies.size()) >= arrivals)
            std::raise(SIGTERM); // the way a bench's service manager ends watch
    };
    cli::RunWatch(*d.link, image, args, quiet.console, RealClock(), step);
    // The caller relies on this order: the last element is the worst, the one at size / 2 the
    // median. Of ten values that is the sixth smallest, of two the larger.
    std::sort(latencies.begin(), latencies.end());
    return latencies;
}

} // namespace

bool WatchArrival(const Options& options)
{
    LoadedImage image;
    if (!LoadShipped(image))
        return false;
    Note("devices already current are plugged in one after another; every identification waits 100 ms "
         "before its first question");
    const auto udev = ArrivalLatencies(image, true, options.quick ? 3 : 10);
    // Fewer arrivals than on the udev path, as each may wait up to a second for the next scan.
    const auto scan = ArrivalLatencies(image, false, options.quick ? 2 : 5);
    if (udev.empty() || scan.empty())
        return false;
    Figure("udev path: arrival to first frame, median", udev[udev.size() / 2], "ms");
    Figure("udev path: arrival to first frame, worst", udev.back(), "ms");
    // The fixed wait is taken off before comparing: a worst arrival of 180 ms counts as 80 ms and
    // meets the target.
    const bool udevMet = udev.back() - 100 < 100;
    Figure("udev path: worst, beyond the 100 ms wait", udev.back() - 100, "ms", "< 100 ms", udevMet);
    Figure("re-scan path: arrival to first frame, median", scan[scan.size() / 2], "ms");
    Figure("re-scan path: arrival to first frame, worst", scan.back(), "ms");
    // The limit is the one-second scan interval plus the 100 ms allowed on the udev path, since a
    // device plugged just after a scan waits nearly the whole interval.
    const bool scanMet = scan.back() - 100 < 1100;
    Figure("re-scan path: worst, beyond the 100 ms wait", scan.back() - 100, "ms", "< 1100 ms", scanMet);
    return udevMet && scanMet;
}

} // namespace tessaro::bench
