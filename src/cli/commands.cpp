#include "cli/commands.h"

#include "cli/cli_view.h"
#include "cli/device_choice.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "cli/json_result.h"
#include "cli/multi_commands.h"
#include "cli/run_report.h"
#include "cli/text.h"
#include "common/clock.h"
#include "common/event_loop.h"
#include "device/com_hid.h"
#include "update/bios_updater.h"
#include "update/result_amendments.h"
#include "update/return_rules.h"

#include <algorithm>
#include <optional>
#include <set>

namespace tessaro::cli {
namespace {

std::vector<std::string> SerialTexts(const TComHid& link)
{
    std::vector<std::string> texts;
    for (const auto& e : link.Devices)
        texts.push_back(e.text);
    return texts;
}

// Per list entry: two devices may share a serial text.
bool AccessDenied(const TComHid& link, std::size_t index)
{
    const auto& device = link.Devices[index].device;
    // An entry may hold no device object; it then counts as not denied.
    return device && device->LastOpenError() == hid::OpenError::AccessDenied;
}

std::string DevicePath(const TComHid& link, std::size_t index)
{
    const auto& device = link.Devices[index].device;
    return device ? ValidUtf8(device->Path()) : std::string();
}

std::string DevicePort(const TComHid& link, std::size_t index)
{
    const auto& device = link.Devices[index].device;
    return device ? device->Port() : std::string();
}

std::string ImageVersion(const LoadedImage& image)
{
    return ImageVersionLabel(image.header);
}

// "boot loader v2.1, Bios v1.2 "TESSARO BIOS"" with what was read.
std::vector<std::string> FoundParts(const Identification& found)
{
    std::vector<std::string> parts;
    if (!found.bootVersion.empty())
        parts.push_back("boot loader " + ShownText(found.bootVersion));
    if (!found.biosVersion.empty())
        parts.push_back("Bios " + ShownText(found.biosVersion) + " \"" + ShownText(found.biosText) + "\"");
    return parts;
}

// Ends a command that failed: the message on standard error, and with --json the
// document on standard output.
int Finish(const Console& console, bool json, Json& document, int code, const std::string& message)
{
    SetResult(document, code, message);
    if (!message.empty())
        console.Err(Escaped(message));
    if (json)
        console.Json(document);
    return code;
}

// The locks of a look at the other units: one another process holds is passed
// over at once, so no other program holds the command past its own unit.
class NoWaitLocks final : public DeviceLocks {
public:
    explicit NoWaitLocks(DeviceLocks& inner) : inner_(inner) { SetWaitMs(0); }
    DeviceLockResult TryLock(const std::string& path, const std::string& serial) override
    {
        return inner_.TryLock(path, serial);
    }

private:
    DeviceLocks& inner_;
};

// The other listed units that report the CPU identity of `unit`: each one is
// identified (a unit in use elsewhere is passed over). Every identity read goes
// into `rules` too, so that a unit awaited back is not confirmed by its twin.
std::vector<UnitIdentity> PresentTwins(TComHid& link, LoadedImage& image, std::size_t chosen, const UnitIdentity& unit,
                                       ReturnRules& rules, ReturnRules::Node& node)
{
    std::vector<UnitIdentity> twins;
    NoWaitLocks locks(SystemDeviceLocks());
    for (std::size_t i = 0; i < link.Devices.size() && !InterruptGuard::Requested(); ++i) {
        if (i == chosen || AccessDenied(link, i))
            continue;
        BiosUpdater look(image, RealClock(), nullptr);
        look.SetLink(&link);
        look.SetDeviceLocks(locks);
        LastIdentification found;
        UnitSession session(look.Link(), int(i));
        session.Observe(&found);
        if (!look.QueryDevice(session) || !found.last.unit.Known())
            continue;
        rules.Present(++node, found.last.unit);
        if (found.last.unit.SameChip(unit))
            twins.push_back(found.last.unit);
    }
    return twins;
}

// A unit that left its boot loader by enumerating anew: waits, as watch does, for
// the same chip to come back on its port, and identifies it then.
UpdateResult AwaitReturn(TComHid& link, LoadedImage& image, const UpdateResult& write, UpdateRecorder* recorder,
                         ReturnRules& rules, ReturnRules::Node node)
{
    Clock& clock = RealClock();
    rules.Await(0, write.unit);
    std::set<const hid::HidDevice*> looked;
    for (const auto& entry : link.Devices)
        looked.insert(entry.device.get());
    // The list must follow the bench now; it is held again as it was afterwards.
    const bool held = link.DeviceChangesHeld();
    if (held)
        link.ReleaseDeviceChanges();
    UpdateResult result = write;
    const std::int64_t until = clock.NowMs() + rules.ConfirmMs();
    while (rules.Awaiting()) {
        const std::int64_t left = until - clock.NowMs();
        if (left <= 0 || InterruptGuard::Requested())
            break;
        if (!WaitForDeviceList(link, int(std::min<std::int64_t>(left, 500))))
            continue;
        for (std::size_t i = 0; i < link.Devices.size() && rules.Awaiting(); ++i) {
            if (!looked.insert(link.Devices[i].device.get()).second)
                continue;
            BiosUpdater look(image, clock, nullptr);
            look.SetLink(&link);
            LastIdentification found;
            UnitSession session(look.Link(), int(i));
            session.Observe(&found);
            if (!look.QueryDevice(session))
                continue;
            rules.Present(++node, found.last.unit);
            if (rules.Back(node, found.last.unit).match != ReturnRules::Match::None)
                WrittenUnitBack(result, found.last, recorder);
        }
    }
    if (held)
        link.HoldDeviceChanges();
    return result;
}

} // namespace

bool WaitForDeviceList(TComHid& link, int timeoutMs)
{
    bool listed = false;
    link.OnListChanged = [&] { listed = true; };
    CurrentLoop().RunUntil([&] { return listed; }, std::chrono::milliseconds(timeoutMs));
    link.OnListChanged = nullptr;
    return listed;
}

void PumpEvents()
{
    // One pass over what is pending: a marker posted now runs after it.
    bool passed = false;
    EventLoop& loop = CurrentLoop();
    loop.Post([&passed] { passed = true; });
    loop.RunUntil([&passed] { return passed; }, std::chrono::hours(1));
}

int RunList(TComHid& link, LoadedImage& image, const CliArgs& args, const Console& console)
{
    const auto serials = SerialTexts(link);
    const auto denied = DeniedDevices(link);
    bool allIdentified = true;
    Json document = ListDocument();
    document["image"] = ImageVersion(image);
    Json devices = Json::array();

    for (std::size_t i = 0; i < serials.size(); ++i) {
        Json device = DeviceEntry();
        device["index"] = int(i) + 1;
        device["serial"] = DeviceText(serials[i]);
        device["path"] = DevicePath(link, i);
        AddUnit(device, UnitIdentity{{}, DevicePort(link, i)});
        device["accessDenied"] = AccessDenied(link, i);
        if (!args.identify) {
            if (!args.json)
                console.Out(ShownText(serials[i]));
            devices.push_back(device);
            continue;
        }
        // A fresh updater per device, so no device inherits another's results.
        BiosUpdater updater(image, RealClock(), nullptr);
        updater.SetLink(&link);
        LastIdentification found;
        UnitSession session(updater.Link(), int(i));
        session.Observe(&found);
        session.PumpWith(PumpEvents);
        const bool identified = updater.QueryDevice(session);
        allIdentified = allIdentified && identified;
        const UnitIdentity unit{found.last.unit.cpuId, DevicePort(link, i)};
        AddUnit(device, unit);
        device["identified"] = identified;
        AddFound(device, found.last);
        device["status"] = OneLine(found.status);
        if (identified)
            device["needsUpdate"] = !found.last.upToDate;
        devices.push_back(device);

        if (!args.json) {
            std::vector<std::string> parts = FoundParts(found.last);
            if (identified && !found.last.upToDate)
                parts.push_back("update needed");
            else if (AccessDenied(link, i))
                parts.push_back("permission denied"); // the failed exchange's text would hide the cause
            else if (!found.status.empty())
                parts.push_back(Escaped(OneLine(found.status)));
            parts.push_back(ValidUtf8(UnitText(unit)));
            console.Out("#" + std::to_string(i + 1) + " " + ShownText(serials[i]) + ": " + Join(parts, ", "));
        }
    }
    document["devices"] = devices;

    int code = kExitOk;
    std::string error;
    if (serials.empty()) {
        code = kExitNoDevice;
        error = ChooseDevice(serials, std::nullopt).error;
    } else if (!denied.empty() && args.identify) {
        // Plain list only names what is attached; a device it may not open is still
        // attached and listed (the permission hint goes to standard error).
        code = kExitFailed;
        std::vector<std::string> names;
        for (const auto& s : denied)
            names.push_back(DeviceText(s));
        error = "Cannot open " + Join(names, ", ") + ": permission denied";
    } else if (!allIdentified) {
        code = kExitFailed;
        error = "Not every device could be identified.";
    }
    if (!denied.empty())
        console.Err(PermissionMessage(denied));
    SetResult(document, code, error);
    if (serials.empty())
        console.Err(error);
    if (args.json)
        console.Json(document);
    return code;
}

int RunUpdate(TComHid& link, LoadedImage& image, const CliArgs& args, const Console& console)
{
    Json document = UpdateDocument();
    const std::string version = ImageVersion(image);
    document["image"] = version;

    const auto serials = SerialTexts(link);
    DeviceChoice choice = ChooseDevice(serials, args.serial, args.device);
    if (!args.ports.empty()) {
        // The port names the unit where it sits, whatever its serial text.
        choice = DeviceChoice{};
        choice.exitCode = kExitNoDevice;
        choice.error = "No TESSARO on port " + Escaped(args.ports.front()) + ".";
        for (std::size_t i = 0; i < serials.size(); ++i) {
            if (ValidUtf8(DevicePort(link, i)) == args.ports.front()) {
                choice.index = int(i);
                choice.exitCode = kExitOk;
                choice.error.clear();
                break;
            }
        }
    }
    if (choice.index < 0)
        return Finish(console, args.json, document, choice.exitCode, choice.error);

    const std::size_t index = std::size_t(choice.index);
    const std::string& serialText = serials[index];
    const std::string serial = DeviceText(serialText); // messages stay raw until printed
    document["device"] = choice.index + 1;
    document["serial"] = DeviceText(serialText);
    document["path"] = DevicePath(link, index);
    AddUnit(document, UnitIdentity{{}, DevicePort(link, index)});
    if (AccessDenied(link, index)) {
        console.Err(PermissionMessage({serialText}));
        document["outcome"] = "failed";
        const std::string message = "Cannot open " + DeviceText(serialText) + ": permission denied";
        document["message"] = message;
        SetResult(document, kExitFailed, message);
        if (args.json)
            console.Json(document);
        return kExitFailed;
    }

    const auto style = args.json             ? Progress::Style::None
                       : console.errTerminal ? Progress::Style::Bar
                                             : Progress::Style::Lines;
    Progress progress(style, console.err);
    // Signals are caught only while a write can be ended cleanly at a block boundary.
    std::optional<InterruptGuard> interrupts;
    struct Follower final : CliView {
        using CliView::CliView;
        std::function<void()> writing;
        Identification found; // the last identification's
        void Identified(const Identification& f) override { found = f; }
        void StepEntered(UpdateStep step) override
        {
            if (step == UpdateStep::Writing)
                writing();
        }
    } follower(&progress);
    follower.audibleBeep = !args.json && console.errTerminal;
    follower.writing = [&] {
        if (!interrupts)
            interrupts.emplace();
        if (!args.json)
            console.Err(Escaped(
                "Writing Bios " + version + " to " + serial + " (device Bios " +
                (follower.found.biosVersion.empty() ? std::string("unknown") : DeviceText(follower.found.biosVersion)) +
                ")"));
    };

    BiosUpdater updater(image, RealClock(), nullptr);
    updater.SetLink(&link);
    // A forced write after a failed identification would go out with a stale write
    // code, or to a boot loader that asks for a newer tool.
    updater.SetWriteOnlyAfterIdentification(true);
    updater.SetRecorder(args.recorder);
    UnitSession unit(updater.Link(), choice.index);
    unit.Observe(&follower);
    unit.StopWhen([] { return InterruptGuard::Requested(); });
    unit.ForceWhen([&args] { return args.force; }); // --force plays the Ctrl key
    unit.PumpWith(PumpEvents);
    UpdateResult result = updater.ButStartClick(unit);
    follower.FinishProgress();
    // Chips can share a CPU identity: after a write, another unit present with this
    // one's is named as an identity conflict, and never confirms the write. A run
    // that wrote nothing looks at no other unit: that would double the time of an
    // update that finds its unit current.
    ReturnRules rules(RealClock(), kReappearWindowMs);
    ReturnRules::Node node = 0;
    if (result.blocksWritten > 0 && result.unit.Known() && !InterruptGuard::Requested()) {
        const std::vector<UnitIdentity> twins = PresentTwins(link, image, index, result.unit, rules, node);
        if (!twins.empty())
            IdentityConflictFound(result, args.recorder);
        if (!args.json)
            for (const UnitIdentity& twin : twins)
                console.Err(Escaped(ValidUtf8("Identity conflict: the unit on port " +
                                              (result.unit.port.empty() ? "unknown" : result.unit.port) +
                                              " and the unit on port " + (twin.port.empty() ? "unknown" : twin.port) +
                                              " report the same CPU " + result.unit.cpuId + ".")));
    }
    if (result.AwaitsReturn() && result.unit.Known() && !InterruptGuard::Requested())
        result = AwaitReturn(link, image, result, args.recorder, rules, node);

    // The same description as each device of update --all and watch gets.
    DeviceRunReport report;
    report.serial = serialText;
    report.path = DevicePath(link, index);
    report.position = choice.index + 1;
    report.result = result;
    RunDescription d = DescribeRun(report, version);

    if (d.exitCode != kExitOk)
        return Finish(console, args.json, d.document, d.exitCode, d.message);
    if (args.json)
        console.Json(d.document);
    else
        console.Out(Escaped(d.line));
    return d.exitCode;
}

} // namespace tessaro::cli
