// The device-list rebuild (listed devices that stay keep their handles and readers,
// all HID devices are walked, new matching ones checked out) with many other HID
// devices present.
#include "bench.h"

#include "common/clock.h"
#include "common/debug_log.h"
#include "device/com_hid.h"
#include "sim/sim_backend.h"
#include "sim/tessaro_model.h"
#include "support/sim_rig.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace tessaro::bench {
namespace {

constexpr int kMatching = 10;

// Input reports are read only for a link with a log; this one drops them.
struct NullLog : DebugLog {
    void AddLine(const std::string&) override {}
    void AddNumber(std::int32_t) override {}
    void HexDump(const std::uint8_t*, std::uint32_t) override {}
};

struct Timing {
    double rebuildMs;     // one rebuild, median
    double bareRebuildMs; // the same without input-report readers for the listed devices
    double rescanMs;      // one scan of the system that finds nothing new, median
};

Timing Measure(int present, int repeats)
{
    auto backend = std::make_shared<sim::SimBackend>();
    for (int i = 0; i < present; ++i) {
        if (i % (present / kMatching) == 0 && i / (present / kMatching) < kMatching) {
            backend->Attach(test::TessaroAttributes(u"BENCH-" + std::u16string(1, char16_t(u'A' + i % 26))),
                            std::make_shared<sim::TessaroModel>());
        } else {
            hid::HidDeviceInfo other; // keyboards, mice, other vendors' devices
            other.vendorId = static_cast<std::uint16_t>(0x0400 + i % 300);
            other.productId = static_cast<std::uint16_t>(i);
            other.serial = u"OTHER";
            backend->Attach(other, nullptr);
        }
    }
    NullLog log;
    TComHid link(backend, RealClock(), &log);
    for (int i = 0; i < 50 && link.Devices.size() < kMatching; ++i)
        test::Pump();
    if (link.Devices.size() != kMatching)
        std::printf("  expected %d matching devices, listed %zu\n", kMatching, link.Devices.size());

    std::vector<double> rebuild, bare, rescan;
    for (int i = 0; i < repeats; ++i) {
        double t0 = WallMs();
        link.HidCtrlDeviceChange();
        rebuild.push_back(WallMs() - t0);
        t0 = WallMs();
        link.HidCtrl->SystemDeviceChange();
        rescan.push_back(WallMs() - t0);
    }
    // Each listed device gets a reader thread when checked out; without them what is
    // left is the walk over all devices.
    const auto onData = link.HidCtrl->OnDeviceData;
    link.HidCtrl->OnDeviceData = nullptr;
    link.HidCtrlDeviceChange();
    for (int i = 0; i < repeats; ++i) {
        const double t0 = WallMs();
        link.HidCtrlDeviceChange();
        bare.push_back(WallMs() - t0);
    }
    link.HidCtrl->OnDeviceData = onData;
    test::Pump();
    return {Median(rebuild), Median(bare), Median(rescan)};
}

} // namespace

bool DeviceListRebuild(const Options& options)
{
    const int sizes[] = {10, 100, 1000};
    const int repeats = options.quick ? 10 : 100;
    Timing t[3];
    for (int i = 0; i < 3; ++i) {
        t[i] = Measure(sizes[i], repeats);
        const std::string n = std::to_string(sizes[i]) + " devices";
        Figure("rebuild, " + n + " (median)", t[i].rebuildMs, "ms");
        Figure("rebuild, " + n + ", per 100 devices", t[i].rebuildMs * 100.0 / sizes[i], "ms");
        Figure("rebuild, " + n + ", no input-report readers", t[i].bareRebuildMs, "ms");
        Figure("system scan finding no change, " + n, t[i].rescanMs, "ms");
    }
    // The 10 listed devices stay, readers and all; what grows with the devices
    // present is the walk over them.
    Note("the 10 listed devices stay listed with their readers; the walk over all devices is what grows");
    const double slope = (t[2].rebuildMs - t[1].rebuildMs) / 9.0;
    Figure("rebuild, each further 100 devices (100 -> 1000)", slope, "ms");
    // Ten times the devices: about ten times the walk when it is linear, a hundred if quadratic.
    const double walkGrowth = t[2].bareRebuildMs / t[1].bareRebuildMs;
    const bool linear = walkGrowth < 20;
    Figure("walk, growth from 100 to 1000 devices", walkGrowth, "x", "linear, < 20x", linear);
    const bool per100 = t[2].rebuildMs / 10.0 < 1.0;
    Figure("rebuild, 1000 devices, per 100 devices", t[2].rebuildMs / 10.0, "ms", "< 1 ms", per100);
    Figure("scan, growth from 100 to 1000 devices", t[2].rescanMs / t[1].rescanMs, "x");
    return linear && per100;
}

} // namespace tessaro::bench
