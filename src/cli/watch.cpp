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
            // Back from its own write: that write may still be finishing on the old node.
            const auto w = writtenAt.find(entry.text);
            const bool back = (w != writtenAt.end() && w->second.elapsed() < kReappearWindowMs) ||
                              session.runs.Writing(entry.text);
            session.runs.Start(entry, back);
        }
        std::erase_if(seen, [&](const auto& s) { return present.count(s.first) == 0; });
    };

    const auto print = [&](const RunDescription& d) {
        if (args.json)
            console.JsonLine(d.document);
        else
            session.Print(d.message, !d.current);
    };
    // A device that enumerates anew as it leaves its boot loader cannot answer the
    // write's final identification on its old node. Such a write is reported once
    // the device is back, current; or as it stands when it does not come back in time.
    struct Pending {
        DeviceRunReport report;
        RunDescription description;
        QElapsedTimer since;
    };
    std::map<std::string, Pending> unconfirmed; // serial text -> the write
    std::map<std::string, std::pair<DeviceRunReport, QElapsedTimer>> cameBack; // serial text -> found current
    const auto confirm = [&](DeviceRunReport write, const DeviceRunReport& back) {
        write.result.identifiedAfter = true;
        write.needsUpdate = back.needsUpdate;
        write.boot = back.boot;
        write.bios = back.bios;
        write.info = back.info;
        write.status = back.status;
        --session.tally.failed;
        ++session.tally.written;
        print(DescribeRun(write, session.imageVersion));
    };
    const auto flushUnconfirmed = [&](bool all) {
        for (auto it = unconfirmed.begin(); it != unconfirmed.end();) {
            if (all || it->second.since.elapsed() >= kReappearWindowMs) {
                print(it->second.description);
                it = unconfirmed.erase(it);
            } else {
                ++it;
            }
        }
    };

    session.onReport = [&](int, const DeviceRunReport& report, const RunDescription& d) {
        if (report.reappeared) {
            // Back and current: the write it came from is confirmed, now or when its report comes.
            const auto pending = unconfirmed.find(report.serial);
            if (pending != unconfirmed.end()) {
                confirm(pending->second.report, report);
                unconfirmed.erase(pending);
            } else {
                cameBack[report.serial] = {report, {}};
                cameBack[report.serial].second.start();
            }
            return; // the device itself is not reported a second time
        }
        const bool written = report.result.outcome == UpdateOutcome::Written;
        if (written && (d.current || !report.result.identifiedAfter))
            writtenAt[report.serial].start();
        if (written && !d.current && !report.result.identifiedAfter) {
            const auto back = cameBack.find(report.serial);
            if (back != cameBack.end() && back->second.second.elapsed() < kReappearWindowMs) {
                confirm(report, back->second.first);
                cameBack.erase(back);
                return;
            }
            unconfirmed[report.serial] = Pending{report, d, {}};
            unconfirmed[report.serial].since.start();
            return;
        }
        print(d);
    };
    if (!args.json)
        console.Err(QStringLiteral("Watching for TESSARO devices (Bios %1); Ctrl-C ends.").arg(session.imageVersion));
    link.OnListChanged = arrivals;
    arrivals();
    session.Exec([&] {
        flushUnconfirmed(false);
        return session.runs.Stopping() && session.runs.Running() == 0;
    });
    link.OnListChanged = nullptr;
    flushUnconfirmed(true);

    const Tally& t = session.tally;
    const int code = CombinedExitCode(t.stopped, t.failed);
    if (args.json) {
        QJsonObject summary = WatchSummaryDocument();
        summary[QStringLiteral("written")] = t.written;
        summary[QStringLiteral("current")] = t.current;
        summary[QStringLiteral("failed")] = t.failed;
        summary[QStringLiteral("stopped")] = t.stopped;
        SetResult(summary, code,
                  code == kExitOk ? QString()
                                  : QStringLiteral("%1 not updated").arg(Counted(t.failed + t.stopped, "device", "devices")));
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
