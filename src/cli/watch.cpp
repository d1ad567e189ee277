// watch: every TESSARO present at start and every one plugged in later is
// identified and, when needed, updated, until the operator stops it.
//
// A unit is its chip: the CPU identity its identification reads. Serial texts can
// be shared or missing and a unit gets a new node when it leaves its boot loader,
// so only the same CPU identity coming back confirms a write, and units are
// counted, not arrivals.
#include "cli/device_choice.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "cli/json_result.h"
#include "cli/multi_commands.h"
#include "cli/run_session.h"
#include "device/com_hid.h"

#include "common/clock.h"

#include <map>
#include <set>

namespace tessaro::cli {
namespace {

// A unit that another process holds is tried again this often, without a re-plug.
constexpr int kInUseRetryMs = 1000;

class Watch {
public:
    Watch(TComHid& link, RunSession& session, const CliArgs& args, const Console& console, Clock& clock)
        : link_(link), session_(session), args_(args), console_(console), clock_(clock)
    {
        session_.onReport = [this](int id, const DeviceRunReport& report, const RunDescription& d) {
            Finished(id, report, d);
        };
    }

    // New devices in the list start a run; gone ones are forgotten.
    void Arrivals()
    {
        std::set<const hid::HidDevice*> present;
        for (const auto& entry : link_.Devices) {
            present.insert(entry.device.get());
            if (Closing() || !seen_.emplace(entry.device.get(), entry.device).second)
                continue;
            if (ServedBy(args_, entry))
                Start(entry);
        }
        std::erase_if(seen_, [&](const auto& s) { return present.count(s.first) == 0; });
        std::erase_if(inUse_, [&](const auto& r) { return present.count(r.first) == 0 && Report(r.second.report); });
    }

    // On every tick: retries, and writes whose unit did not come back in time.
    void Tick()
    {
        for (auto& [device, retry] : inUse_) {
            if (!Closing() && Since(retry.since) >= kInUseRetryMs && !retry.running) {
                retry.running = true;
                Start(retry.entry);
            }
        }
        for (auto it = unconfirmed_.begin(); it != unconfirmed_.end();) {
            if (Since(it->second.since) >= kReappearWindowMs) {
                Report(it->second.report, &it->second.description); // it did not come back: failed
                it = unconfirmed_.erase(it);
            } else {
                ++it;
            }
        }
        // A current unit seen while a write was going on is its own unit once no write
        // can still be waiting for it.
        if (!session_.runs.AnyWriting()) {
            for (auto& [cpu, back] : cameBack_)
                Report(back.report, &back.description);
            cameBack_.clear();
        }
    }

    bool Done() const
    {
        const bool quiet = session_.runs.Running() == 0;
        if (session_.runs.Stopping())
            return quiet;
        return CountReached() && quiet && unconfirmed_.empty() && cameBack_.empty();
    }

    // What is still open when the watch ends is reported as it stands.
    void Close()
    {
        for (auto& [cpu, p] : unconfirmed_)
            Report(p.report, &p.description);
        unconfirmed_.clear();
        for (auto& [cpu, back] : cameBack_)
            Report(back.report, &back.description);
        cameBack_.clear();
        for (auto& [device, retry] : inUse_)
            Report(retry.report);
        inUse_.clear();
    }

private:
    struct Retry {
        TComHid::Entry entry;
        DeviceRunReport report; // the refusal, reported if the unit is never free
        std::int64_t since = 0;
        bool running = false;
    };
    struct Pending {
        DeviceRunReport report;
        RunDescription description;
        std::int64_t since = 0;
    };

    std::int64_t Since(std::int64_t at) const { return clock_.NowMs() - at; }

    bool CountReached() const { return args_.count && int(session_.units.size()) >= *args_.count; }
    bool Closing() const { return session_.runs.Stopping() || CountReached(); }

    void Start(const TComHid::Entry& entry)
    {
        // A unit that was just written may come back on a new node: it is left
        // alone when current, even under --force. Which unit a node is, only its
        // identification tells, so any write in the window counts.
        bool recent = session_.runs.AnyWriting() || !unconfirmed_.empty();
        for (const auto& [cpu, since] : writtenAt_)
            recent = recent || Since(since) < kReappearWindowMs;
        const int id = session_.runs.Start(entry, recent);
        entries_[id] = entry;
    }

    void Finished(int id, const DeviceRunReport& report, const RunDescription& d)
    {
        const auto started = entries_.find(id);
        const TComHid::Entry entry = started != entries_.end() ? started->second : TComHid::Entry{};
        entries_.erase(id);
        const hid::HidDevice* device = entry.device.get();
        const UpdateOutcome outcome = report.result.outcome;
        if (outcome == UpdateOutcome::InUse && device && seen_.count(device) && !Closing()) {
            Retry& retry = inUse_[device];
            retry.entry = entry;
            retry.report = report;
            retry.since = clock_.NowMs();
            retry.running = false;
            return;
        }
        inUse_.erase(device);

        const std::string& cpu = report.result.unit.cpuId;
        if (report.reappeared) {
            // Identified current while a write may wait for it: only the same chip confirms.
            const auto pending = unconfirmed_.find(cpu);
            if (!cpu.empty() && pending != unconfirmed_.end()) {
                Confirm(pending->second.report, report);
                unconfirmed_.erase(pending);
                return;
            }
            const auto written = writtenAt_.find(cpu);
            if (!cpu.empty() && written != writtenAt_.end() && Since(written->second) < kReappearWindowMs)
                return; // back after its own confirmed write, on a new node: already reported
            if (session_.runs.AnyWriting()) {
                std::string key = cpu; // a unit of unknown chip is kept under its run
                if (key.empty())
                    key.append("#").append(std::to_string(id));
                cameBack_[key] = Pending{report, d, clock_.NowMs()};
                return;
            }
            Report(report, &d);
            return;
        }
        const bool written = outcome == UpdateOutcome::Written;
        if (written && !d.current && !report.result.identifiedAfter && !cpu.empty()) {
            // Gone on its old node as it left the boot loader: reported once back, or when the time is up.
            const auto back = cameBack_.find(cpu);
            if (back != cameBack_.end()) {
                const DeviceRunReport found = back->second.report;
                cameBack_.erase(back);
                Confirm(report, found);
                return;
            }
            unconfirmed_[cpu] = Pending{report, d, clock_.NowMs()};
            return;
        }
        if (written && d.current)
            writtenAt_[cpu] = clock_.NowMs();
        Report(report, &d);
    }

    // The write of `write` confirmed by the same chip found current on its return.
    void Confirm(DeviceRunReport write, const DeviceRunReport& back)
    {
        write.result.identifiedAfter = true;
        write.result.upToDate = back.result.upToDate;
        write.needsUpdate = back.needsUpdate;
        write.found = back.found;
        write.status = back.status;
        writtenAt_[write.result.unit.cpuId] = clock_.NowMs();
        // Its record was closed as failed when the unit vanished unidentified.
        if (session_.runs.recorder && !write.result.recordId.empty() && back.result.upToDate)
            session_.runs.recorder->ConfirmWritten(write.result.recordId, back.found.biosVersion);
        const RunDescription d = DescribeRun(write, session_.imageVersion);
        Report(write, &d);
    }

    // Always true, so that it can serve in erase_if.
    bool Report(const DeviceRunReport& report, const RunDescription* given = nullptr)
    {
        const RunDescription d = given ? *given : DescribeRun(report, session_.imageVersion);
        session_.Record(report, d);
        if (args_.json)
            console_.JsonLine(d.document);
        else
            session_.Print(d.line, !d.current);
        return true;
    }

    TComHid& link_;
    RunSession& session_;
    const CliArgs& args_;
    const Console& console_;
    Clock& clock_; // the watch's own waits; tests move it on
    // Devices are told apart by their device object, which stays the same while
    // the device is present; one that comes back gets a new one.
    std::map<const hid::HidDevice*, hid::HidDevicePtr> seen_;
    std::map<int, TComHid::Entry> entries_;                 // run -> the device it serves
    std::map<const hid::HidDevice*, Retry> inUse_;          // held by another process: tried again
    std::map<std::string, Pending> unconfirmed_;            // CPU identity -> a write waiting for its unit
    std::map<std::string, Pending> cameBack_;               // CPU identity -> found current during a write
    std::map<std::string, std::int64_t> writtenAt_;         // CPU identity -> when its write was confirmed
};

} // namespace

int RunWatch(TComHid& link, LoadedImage& image, const CliArgs& args, const Console& console, Clock& clock,
             std::function<void()> onTick)
{
    const InterruptGuard interrupts;
    RunSession session(link, image, args, console, clock, std::move(onTick));
    Watch watch(link, session, args, console, clock);

    if (!args.json)
        console.Err(QStringLiteral("Watching for TESSARO devices (Bios %1); Ctrl-C ends.").arg(session.imageVersion));
    link.OnListChanged = [&] { watch.Arrivals(); };
    watch.Arrivals();
    session.Exec([&] {
        watch.Tick();
        return watch.Done();
    });
    link.OnListChanged = nullptr;
    watch.Close();

    const Tally& t = session.tally;
    const int code = CombinedExitCode(t);
    if (args.json) {
        QJsonObject summary = WatchSummaryDocument();
        summary[QStringLiteral("written")] = t.written;
        summary[QStringLiteral("current")] = t.current;
        summary[QStringLiteral("failed")] = t.failed;
        summary[QStringLiteral("stopped")] = t.stopped;
        summary[QStringLiteral("units")] = session.UnitsJson();
        SetResult(summary, code,
                  code == kExitOk ? QString()
                                  : QStringLiteral("%1 not updated").arg(Counted(t.failed + t.stopped, "device", "devices")));
        console.JsonLine(summary);
    } else {
        session.PrintUnits();
        console.Out(QStringLiteral("Watch ended: %1 written, %2 current, %3 failed, %4 stopped.")
                        .arg(t.written)
                        .arg(t.current)
                        .arg(t.failed)
                        .arg(t.stopped));
    }
    return code;
}

} // namespace tessaro::cli
