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

#include "cli/text.h"
#include "common/clock.h"
#include "update/result_amendments.h"
#include "update/return_rules.h"

#include <algorithm>

#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace tessaro::cli {
namespace {

// A unit that another process holds is tried again this often, without a re-plug.
constexpr int kInUseRetryMs = 1000;

class Watch {
public:
    Watch(TComHid& link, RunSession& session, const CliArgs& args, const Console& console, Clock& clock)
        : link_(link), session_(session), args_(args), console_(console), clock_(clock),
          rules_(clock, kReappearWindowMs)
    {
        session_.onReport = [this](int id, const DeviceRunReport& report, const RunDescription& d) {
            Finished(id, report, d);
            ShareLeftAlone();
        };
        session_.runs.leaveAlone = [shared = leftAlone_](const std::string& cpuId) {
            const std::lock_guard<std::mutex> hold(shared->mutex);
            return shared->cpus.count(cpuId) > 0;
        };
    }

    // New devices in the list start a run; gone ones are forgotten.
    void Arrivals()
    {
        std::set<const hid::HidDevice*> present;
        for (const auto& entry : link_.Devices) {
            present.insert(entry.device.get());
            if (Closing() || !seen_.emplace(entry.device.get(), Seen{entry.device, ++lastNode_}).second)
                continue;
            if (ServedBy(args_, entry))
                Start(entry);
        }
        for (auto it = seen_.begin(); it != seen_.end();) {
            if (present.count(it->first)) {
                ++it;
                continue;
            }
            rules_.Gone(it->second.node);
            it = seen_.erase(it);
        }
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
        ShareLeftAlone();
        for (const int write : rules_.Expired()) {
            const auto it = awaited_.find(write);
            if (it == awaited_.end())
                continue;
            Report(it->second); // it did not come back: failed as it stands
            awaited_.erase(it);
        }
        // A current unit seen while a write was going on is its own unit once no write
        // can still be waiting for it.
        if (!session_.runs.AnyWriting()) {
            for (const Held& held : heldBack_)
                ReportOwnUnit(held.report);
            heldBack_.clear();
        }
    }

    bool Done() const
    {
        const bool quiet = session_.runs.Running() == 0;
        if (session_.runs.Stopping())
            return quiet;
        return CountReached() && quiet && awaited_.empty() && heldBack_.empty();
    }

    // What is still open when the watch ends is reported as it stands.
    void Close()
    {
        for (auto& [write, report] : awaited_)
            Report(report);
        awaited_.clear();
        for (const Held& held : heldBack_)
            ReportOwnUnit(held.report);
        heldBack_.clear();
        for (auto& [device, retry] : inUse_)
            Report(retry.report);
        inUse_.clear();
    }

private:
    struct Seen {
        hid::HidDevicePtr device;
        ReturnRules::Node node = 0;
    };
    struct Retry {
        TComHid::Entry entry;
        DeviceRunReport report; // the refusal, reported if the unit is never free
        std::int64_t since = 0;
        bool running = false;
    };
    // A unit found current while a write went on: perhaps the written one, back early.
    struct Held {
        ReturnRules::Node node = 0;
        DeviceRunReport report;
    };

    std::int64_t Since(std::int64_t at) const { return clock_.NowMs() - at; }

    bool CountReached() const { return args_.count && int(session_.units.size()) >= *args_.count; }
    bool Closing() const { return session_.runs.Stopping() || CountReached(); }

    void Start(const TComHid::Entry& entry)
    {
        // A unit that was just written may come back on a new node: it is left
        // alone when current, even under --force. Which unit a node is, only its
        // identification tells, so any write in the window counts.
        bool recent = session_.runs.AnyWriting() || rules_.Awaiting();
        for (const auto& [key, since] : writtenAt_)
            recent = recent || Since(since) < kReappearWindowMs;
        const int id = session_.runs.Start(entry, recent);
        entries_[id] = entry;
    }

    ReturnRules::Node NodeOf(const hid::HidDevice* device) const
    {
        const auto it = seen_.find(device);
        return it != seen_.end() ? it->second.node : 0;
    }

    void Finished(int id, DeviceRunReport report, const RunDescription& d)
    {
        (void)d;
        const auto started = entries_.find(id);
        const TComHid::Entry entry = started != entries_.end() ? started->second : TComHid::Entry{};
        entries_.erase(id);
        const hid::HidDevice* device = entry.device.get();
        UpdateResult& result = report.result;
        if (result.outcome == UpdateOutcome::InUse && device && seen_.count(device) && !Closing()) {
            Retry& retry = inUse_[device];
            retry.entry = entry;
            retry.report = report;
            retry.since = clock_.NowMs();
            retry.running = false;
            return;
        }
        inUse_.erase(device);

        const ReturnRules::Node node = NodeOf(device);
        if (node != 0 && result.unit.Known() && !rules_.Present(node, result.unit).empty())
            NameConflict(result);
        // What the run found first may be an awaited unit back: confirmed when found
        // current, its write not taken when it needs the image again.
        const bool answered = result.before.answered && Answered(node, report);

        if (report.reappeared) {
            if (answered)
                return;
            const auto written = writtenAt_.find(Key(result.unit));
            if (written != writtenAt_.end() && Since(written->second) < kReappearWindowMs)
                return; // back after its own confirmed write, on a new node: already reported
            if (session_.runs.AnyWriting()) {
                heldBack_.push_back(Held{node, report});
                return;
            }
            ReportOwnUnit(report);
            return;
        }
        if (result.AwaitsReturn() && result.unit.Known()) {
            // Gone on its old node as it left the boot loader: reported once back, or when the time is up.
            rules_.Await(id, result.unit);
            awaited_[id] = report;
            for (auto it = heldBack_.begin(); it != heldBack_.end(); ++it) {
                if (Answered(it->node, it->report)) {
                    heldBack_.erase(it);
                    break;
                }
            }
            return;
        }
        if (result.step == FailedStep::LeftAlone && Known(result.unit))
            return; // already reported failed: left alone until it is unplugged
        if (result.blocksWritten > 0 && result.step != FailedStep::Write && result.step != FailedStep::Stop)
            rules_.WriteEnded(result.unit, result.outcome == UpdateOutcome::Written);
        if (result.outcome == UpdateOutcome::Written)
            writtenAt_[Key(result.unit)] = clock_.NowMs();
        Report(report);
    }

    // The units not to be written, where the workers' threads read them.
    void ShareLeftAlone()
    {
        std::set<std::string> cpus = rules_.LeftAlone();
        const std::lock_guard<std::mutex> hold(leftAlone_->mutex);
        leftAlone_->cpus = std::move(cpus);
    }

    // Whether the unit of `back` answers an awaited write, which is then reported.
    bool Answered(ReturnRules::Node node, const DeviceRunReport& back)
    {
        const ReturnRules::Return r = rules_.Back(node, back.result.before.unit);
        const auto it = awaited_.find(r.write);
        if (r.match == ReturnRules::Match::None || it == awaited_.end())
            return false;
        DeviceRunReport write = it->second;
        awaited_.erase(it);
        WrittenUnitBack(write.result, back.result.before, session_.runs.recorder);
        const bool taken = write.result.outcome == UpdateOutcome::Written;
        if (r.match == ReturnRules::Match::Confirms)
            rules_.WriteEnded(write.result.unit, taken);
        if (taken)
            writtenAt_[Key(write.result.unit)] = clock_.NowMs();
        Report(write);
        // Another chip in the written unit's place is a unit of its own, told as its run ends.
        return r.match == ReturnRules::Match::Confirms;
    }

    // Two present units with one CPU identity: neither confirms the other, both are told.
    void NameConflict(UpdateResult& result)
    {
        IdentityConflictFound(result, session_.runs.recorder);
        for (UnitRow& row : session_.units) {
            if (!row.unit.SameChip(result.unit) || !session_.NameConflict(row))
                continue;
            const std::string line = ValidUtf8(
                "Identity conflict: the unit on port " + (row.unit.port.empty() ? "unknown" : row.unit.port) +
                " and the unit on port " + (result.unit.port.empty() ? "unknown" : result.unit.port) +
                " report the same CPU " + result.unit.cpuId + ".");
            if (!args_.json)
                session_.Print(line, true);
        }
    }

    static std::string Key(const UnitIdentity& unit) { return unit.cpuId + '@' + unit.port; }
    bool Known(const UnitIdentity& unit) const
    {
        return std::any_of(session_.units.begin(), session_.units.end(),
                           [&](const UnitRow& r) { return r.unit.SameChip(unit) && r.unit.port == unit.port; });
    }

    // A unit found current that answered no awaited write: its held-back record is
    // written before the result is shown, so that every output tells the same result.
    void ReportOwnUnit(DeviceRunReport report)
    {
        if (report.heldRecord)
            RecordUnitOfItsOwn(report.result, *report.heldRecord, session_.runs.recorder);
        report.heldRecord.reset();
        Report(report);
    }

    // Always true, so that it can serve in erase_if.
    bool Report(const DeviceRunReport& report)
    {
        const RunDescription d = DescribeRun(report, session_.imageVersion);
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
    ReturnRules rules_;
    // Devices are told apart by their device object, which stays the same while
    // the device is present; one that comes back gets a new one, and a new node.
    std::map<const hid::HidDevice*, Seen> seen_;
    ReturnRules::Node lastNode_ = 0;
    std::map<int, TComHid::Entry> entries_;        // run -> the device it serves
    std::map<const hid::HidDevice*, Retry> inUse_; // held by another process: tried again
    std::map<int, DeviceRunReport> awaited_;       // run -> a write waiting for its unit
    std::vector<Held> heldBack_;
    std::map<std::string, std::int64_t> writtenAt_; // CPU identity and port -> when its write was confirmed
    struct LeftAloneSet {
        std::mutex mutex;
        std::set<std::string> cpus;
    };
    std::shared_ptr<LeftAloneSet> leftAlone_ = std::make_shared<LeftAloneSet>();
};

} // namespace

int RunWatch(TComHid& link, LoadedImage& image, const CliArgs& args, const Console& console, Clock& clock,
             std::function<void()> onTick)
{
    const InterruptGuard interrupts;
    RunSession session(link, image, args, console, clock, std::move(onTick));
    Watch watch(link, session, args, console, clock);

    if (!args.json)
        console.Err("Watching for TESSARO devices (Bios " + session.imageVersion + "); Ctrl-C ends.");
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
        Json summary = WatchSummaryDocument();
        summary["written"] = t.written;
        summary["current"] = t.current;
        summary["failed"] = t.failed;
        summary["stopped"] = t.stopped;
        summary["units"] = session.UnitsJson();
        SetResult(summary, code,
                  code == kExitOk ? std::string()
                                  : Counted(t.failed + t.stopped, "device", "devices") + " not updated");
        console.JsonLine(summary);
    } else {
        session.PrintUnits();
        console.Out("Watch ended: " + std::to_string(t.written) + " written, " + std::to_string(t.current) +
                    " current, " + std::to_string(t.failed) + " failed, " + std::to_string(t.stopped) + " stopped.");
    }
    return code;
}

} // namespace tessaro::cli
