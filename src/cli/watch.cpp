// watch: every TESSARO present at start and every one plugged in later is
// identified and, when needed, updated, until the operator stops it.
#include "cli/device_choice.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "cli/json_result.h"
#include "cli/multi_commands.h"
#include "cli/run_session.h"
#include "device/com_hid.h"

#include <QElapsedTimer>

#include <map>
#include <set>

namespace tessaro::cli {

int RunWatch(TComHid& link, LoadedImage& image, const CliArgs& args, const Console& console, Clock& clock,
             std::function<void()> onTick)
{
    const InterruptGuard interrupts;
    RunSession session(link, image, args, console, clock, std::move(onTick));

    // Devices are told apart by their device object, which stays the same while
    // the device is present; one that comes back gets a new one.
    std::map<const hid::HidDevice*, hid::HidDevicePtr> seen;
    std::map<std::string, QElapsedTimer> writtenAt; // serial text -> since its successful write
    const auto arrivals = [&] {
        std::set<const hid::HidDevice*> present;
        for (const auto& entry : link.Devices) {
            present.insert(entry.device.get());
            if (session.runs.Stopping() || !seen.emplace(entry.device.get(), entry.device).second)
                continue;
            const auto w = writtenAt.find(entry.text);
            session.runs.Start(entry, w != writtenAt.end() && w->second.elapsed() < kReappearWindowMs);
        }
        std::erase_if(seen, [&](const auto& s) { return present.count(s.first) == 0; });
    };

    session.onReport = [&](int, const DeviceRunReport& report, const RunDescription& d) {
        if (report.reappeared)
            return; // the device just written, back after leaving its boot loader
        if (report.result.outcome == UpdateOutcome::Written && d.current)
            writtenAt[report.serial].start();
        if (args.json)
            console.JsonLine(d.document);
        else
            session.Print(d.message, !d.current);
    };
    if (!args.json)
        console.Err(QStringLiteral("Watching for TESSARO devices (Bios %1); Ctrl-C ends.").arg(session.imageVersion));
    link.OnListChanged = arrivals;
    arrivals();
    session.Exec([&] { return session.runs.Stopping() && session.runs.Running() == 0; });
    link.OnListChanged = nullptr;

    const Tally& t = session.tally;
    const int code = CombinedExitCode(t.stopped, t.failed);
    if (args.json) {
        QJsonObject summary{{QStringLiteral("command"), QStringLiteral("watch")},
                            {QStringLiteral("summary"), true},
                            {QStringLiteral("written"), t.written},
                            {QStringLiteral("current"), t.current},
                            {QStringLiteral("failed"), t.failed},
                            {QStringLiteral("stopped"), t.stopped}};
        SetResult(summary, code,
                  code == kExitOk ? QString()
                                  : QStringLiteral("%1 devices not updated").arg(t.failed + t.stopped));
        console.JsonLine(summary);
    } else {
        console.Out(QStringLiteral("Watch ended: %1 written, %2 current, %3 failed, %4 stopped.")
                        .arg(t.written)
                        .arg(t.current)
                        .arg(t.failed)
                        .arg(t.stopped));
    }
    return code;
}

} // namespace tessaro::cli
