// update --all: every listed TESSARO identified and updated at once.
#include "cli/device_choice.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "cli/json_result.h"
#include "cli/multi_commands.h"
#include "cli/run_session.h"
#include "device/com_hid.h"
#include "update/result_amendments.h"
#include "update/return_rules.h"

#include <map>
#include <set>

namespace tessaro::cli {

int RunUpdateAll(TComHid& link, LoadedImage& image, const CliArgs& args, const Console& console, Clock& clock,
                 std::function<void()> onTick)
{
    const std::string version = ImageVersionLabel(image.header);
    // One shape on success and failure: every key present.
    Json document = UpdateAllDocument();
    document["image"] = version;
    // Excluded units get no frame: they are never opened, let alone identified.
    std::vector<TComHid::Entry> served;
    for (const auto& entry : link.Devices)
        if (ServedBy(args, entry))
            served.push_back(entry);
    if (served.empty()) {
        const std::string error = link.Devices.empty()
                                      ? ChooseDevice({}, std::nullopt).error
                                      : std::string("No connected device is left by --only, --port and --exclude.");
        SetResult(document, kExitNoDevice, error);
        console.Err(Escaped(error));
        if (args.json)
            console.Json(document);
        return kExitNoDevice;
    }

    const InterruptGuard interrupts;
    RunSession session(link, image, args, console, clock, std::move(onTick));
    // The document lists the devices in list order, whatever order they finish in.
    std::vector<int> ids;
    std::map<int, Json> documents;
    // Units listed together with one CPU identity: an identity conflict, named on each.
    std::map<std::string, std::vector<int>> byChip;
    std::map<int, std::size_t> rows; // run -> its unit's row, whose result its document renders
    const auto report = [&](int id, DeviceRunReport r) {
        if (r.result.unit.Known()) {
            std::vector<int>& same = byChip[r.result.unit.cpuId];
            if (!same.empty()) {
                IdentityConflictFound(r.result, args.recorder);
                for (const int other : same) {
                    UnitRow& row = session.units[rows[other]];
                    if (session.NameConflict(row))
                        documents[other] = DescribeRun(row.last, session.imageVersion).document;
                }
            }
            same.push_back(id);
        }
        const RunDescription d = DescribeRun(r, session.imageVersion);
        documents[id] = d.document;
        const UnitRow& row = session.Record(r, d, false); // each listed device is a unit of its own
        rows[id] = std::size_t(&row - session.units.data());
        if (!args.json)
            session.Print(d.line, !d.current);
    };
    // A unit that left its boot loader by enumerating anew is awaited back as watch
    // awaits it: the same chip on the same port, within the same time.
    ReturnRules rules(clock, kReappearWindowMs);
    std::map<int, DeviceRunReport> awaited; // run -> a write waiting for its unit
    std::map<int, ReturnRules::Node> looks; // identification-only run -> its node
    std::set<const hid::HidDevice*> known;  // the devices listed at start, and those looked at
    ReturnRules::Node lastNode = 0;
    bool followList = false; // the held-back device changes were let in
    for (const auto& entry : link.Devices)
        known.insert(entry.device.get());
    session.onReport = [&](int id, const DeviceRunReport& r, const RunDescription&) {
        if (const auto look = looks.find(id); look != looks.end()) {
            const UpdateResult& back = r.result;
            const ReturnRules::Node node = look->second;
            looks.erase(look);
            if (!back.before.answered)
                return;
            rules.Present(node, back.before.unit);
            const ReturnRules::Return match = rules.Back(node, back.before.unit);
            const auto it = awaited.find(match.write);
            if (match.match == ReturnRules::Match::None || it == awaited.end())
                return;
            DeviceRunReport write = it->second;
            awaited.erase(it);
            WrittenUnitBack(write.result, back.before, args.recorder);
            report(match.write, write);
            return;
        }
        if (r.result.AwaitsReturn() && r.result.unit.Known() && !session.runs.Stopping()) {
            // The list must follow the bench now, to see the unit come back.
            if (!followList && link.DeviceChangesHeld()) {
                followList = true;
                link.ReleaseDeviceChanges();
            }
            rules.Await(id, r.result.unit);
            awaited[id] = r;
            return;
        }
        report(id, r);
    };
    link.OnListChanged = [&] {
        if (!rules.Awaiting())
            return;
        for (const auto& entry : link.Devices) {
            // An excluded unit gets no frame, not even to see whether it is the one awaited.
            if (!known.insert(entry.device.get()).second || !ServedBy(args, entry))
                continue;
            const int id = session.runs.Start(entry, false, true);
            looks[id] = ++lastNode;
        }
    };
    for (const auto& entry : served)
        ids.push_back(session.runs.Start(entry));
    session.Exec([&] {
        for (const int write : rules.Expired()) {
            report(write, awaited[write]); // not back in time: failed as it stands
            awaited.erase(write);
        }
        if (session.runs.Stopping() && !awaited.empty()) {
            for (const auto& [write, r] : awaited)
                report(write, r);
            awaited.clear();
        }
        return session.runs.Running() == 0 && awaited.empty();
    });
    link.OnListChanged = nullptr;
    if (followList)
        link.HoldDeviceChanges();
    if (!args.json)
        session.PrintUnits();

    const int code = CombinedExitCode(session.tally);
    if (args.json) {
        Json devices = Json::array();
        for (int id : ids)
            devices.push_back(documents[id]);
        document["devices"] = devices;
        document["written"] = session.tally.written;
        document["current"] = session.tally.current;
        document["failed"] = session.tally.failed;
        document["stopped"] = session.tally.stopped;
        document["units"] = session.UnitsJson();
        SetResult(document, code,
                  code == kExitOk ? std::string()
                                  : std::to_string(session.tally.failed + session.tally.stopped) + " of " +
                                        Counted(std::int64_t(ids.size()), "device", "devices") + " not updated");
        console.Json(document);
    }
    return code;
}

} // namespace tessaro::cli
