#include "cli/commands.h"

#include "cli/cli_view.h"
#include "cli/device_choice.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "cli/json_result.h"
#include "cli/run_report.h"
#include "common/clock.h"
#include "device/com_hid.h"
#include "update/bios_updater.h"
#include "update/return_rules.h"
#include "cli/multi_commands.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QTimer>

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
    return device && device->LastOpenError() == hid::OpenError::AccessDenied;
}

QString DevicePath(const TComHid& link, std::size_t index)
{
    const auto& device = link.Devices[index].device;
    return device ? QString::fromStdString(device->Path()) : QString();
}

std::string DevicePort(const TComHid& link, std::size_t index)
{
    const auto& device = link.Devices[index].device;
    return device ? device->Port() : std::string();
}

QString ImageVersion(const LoadedImage& image)
{
    return QString::fromStdString(ImageVersionLabel(image.header));
}

// "boot loader v2.1, Bios v1.2 "TESSARO BIOS"" with what was read.
QStringList FoundParts(const Identification& found)
{
    QStringList parts;
    if (!found.bootVersion.empty())
        parts << QStringLiteral("boot loader ") + ShownText(found.bootVersion);
    if (!found.biosVersion.empty())
        parts << QStringLiteral("Bios %1 \"%2\"").arg(ShownText(found.biosVersion), ShownText(found.biosText));
    return parts;
}

// Ends a command that failed: the message on standard error, and with --json the
// document on standard output.
int Finish(const Console& console, bool json, QJsonObject& document, int code, const QString& message)
{
    SetResult(document, code, message);
    if (!message.isEmpty())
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
std::vector<UnitIdentity> PresentTwins(TComHid& link, LoadedImage& image, std::size_t chosen,
                                       const UnitIdentity& unit, ReturnRules& rules, ReturnRules::Node& node)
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
                result = ConfirmedBy(write, found.last);
        }
    }
    if (held)
        link.HoldDeviceChanges();
    if (result.outcome == UpdateOutcome::Written && recorder && !result.recordId.empty())
        recorder->ConfirmWritten(result.recordId, result.biosAfter);
    return result;
}

} // namespace

bool WaitForDeviceList(TComHid& link, int timeoutMs)
{
    bool listed = false;
    QEventLoop loop;
    link.OnListChanged = [&] {
        listed = true;
        loop.quit();
    };
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    link.OnListChanged = nullptr;
    return listed;
}

int RunList(TComHid& link, LoadedImage& image, const CliArgs& args, const Console& console)
{
    const auto serials = SerialTexts(link);
    const auto denied = DeniedDevices(link);
    bool allIdentified = true;
    QJsonObject document = ListDocument();
    document[QStringLiteral("image")] = ImageVersion(image);
    QJsonArray devices;

    for (std::size_t i = 0; i < serials.size(); ++i) {
        QJsonObject device = DeviceEntry();
        device[QStringLiteral("index")] = int(i) + 1;
        device[QStringLiteral("serial")] = DeviceText(serials[i]);
        device[QStringLiteral("path")] = DevicePath(link, i);
        AddUnit(device, UnitIdentity{{}, DevicePort(link, i)});
        device[QStringLiteral("accessDenied")] = AccessDenied(link, i);
        if (!args.identify) {
            if (!args.json)
                console.Out(ShownText(serials[i]));
            devices.append(device);
            continue;
        }
        // A fresh updater per device, so no device inherits another's results.
        BiosUpdater updater(image, RealClock(), nullptr);
        updater.SetLink(&link);
        LastIdentification found;
        UnitSession session(updater.Link(), int(i));
        session.Observe(&found);
        session.PumpWith([] { QCoreApplication::processEvents(); });
        const bool identified = updater.QueryDevice(session);
        allIdentified = allIdentified && identified;
        const UnitIdentity unit{found.last.unit.cpuId, DevicePort(link, i)};
        AddUnit(device, unit);
        device[QStringLiteral("identified")] = identified;
        AddFound(device, found.last);
        device[QStringLiteral("status")] = OneLine(found.status);
        if (identified)
            device[QStringLiteral("needsUpdate")] = !found.last.upToDate;
        devices.append(device);

        if (!args.json) {
            QStringList parts = FoundParts(found.last);
            if (identified && !found.last.upToDate)
                parts << QStringLiteral("update needed");
            else if (AccessDenied(link, i))
                parts << QStringLiteral("permission denied"); // the failed exchange's text would hide the cause
            else if (!found.status.empty())
                parts << Escaped(OneLine(found.status));
            parts << QString::fromStdString(UnitText(unit));
            console.Out(QStringLiteral("#%1 %2: %3").arg(i + 1).arg(ShownText(serials[i]), parts.join(QStringLiteral(", "))));
        }
    }
    document[QStringLiteral("devices")] = devices;

    int code = kExitOk;
    QString error;
    if (serials.empty()) {
        code = kExitNoDevice;
        error = ChooseDevice(serials, std::nullopt).error;
    } else if (!denied.empty() && args.identify) {
        // Plain list only names what is attached; a device it may not open is still
        // attached and listed (the permission hint goes to standard error).
        code = kExitFailed;
        QStringList names;
        for (const auto& s : denied)
            names << DeviceText(s);
        error = QStringLiteral("Cannot open %1: permission denied").arg(names.join(QStringLiteral(", ")));
    } else if (!allIdentified) {
        code = kExitFailed;
        error = QStringLiteral("Not every device could be identified.");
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
    QJsonObject document = UpdateDocument();
    const QString version = ImageVersion(image);
    document[QStringLiteral("image")] = version;

    const auto serials = SerialTexts(link);
    DeviceChoice choice = ChooseDevice(serials, args.serial, args.device);
    if (!args.ports.isEmpty()) {
        // The port names the unit where it sits, whatever its serial text.
        choice = DeviceChoice{};
        choice.exitCode = kExitNoDevice;
        choice.error = QStringLiteral("No TESSARO on port %1.").arg(Escaped(args.ports.front()));
        for (std::size_t i = 0; i < serials.size(); ++i) {
            if (QString::fromStdString(DevicePort(link, i)) == args.ports.front()) {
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
    const QString serial = DeviceText(serialText); // messages stay raw until printed
    document[QStringLiteral("device")] = choice.index + 1;
    document[QStringLiteral("serial")] = DeviceText(serialText);
    document[QStringLiteral("path")] = DevicePath(link, index);
    AddUnit(document, UnitIdentity{{}, DevicePort(link, index)});
    if (AccessDenied(link, index)) {
        console.Err(PermissionMessage({serialText}));
        document[QStringLiteral("outcome")] = QStringLiteral("failed");
        const QString message = QStringLiteral("Cannot open %1: permission denied").arg(DeviceText(serialText));
        document[QStringLiteral("message")] = message;
        SetResult(document, kExitFailed, message);
        if (args.json)
            console.Json(document);
        return kExitFailed;
    }

    const auto style = args.json ? Progress::Style::None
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
            console.Err(Escaped(QStringLiteral("Writing Bios %1 to %2 (device Bios %3)")
                                    .arg(version, serial,
                                         follower.found.biosVersion.empty() ? QStringLiteral("unknown")
                                                                            : DeviceText(follower.found.biosVersion))));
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
    unit.PumpWith([] { QCoreApplication::processEvents(); });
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
        if (!twins.empty()) {
            result.identityConflict = true;
            if (args.recorder && !result.recordId.empty())
                args.recorder->IdentityConflict(result.recordId);
        }
        if (!args.json)
            for (const UnitIdentity& twin : twins)
                console.Err(Escaped(QStringLiteral("Identity conflict: the unit on port %1 and the unit on port %2 "
                                                   "report the same CPU %3.")
                                        .arg(QString::fromStdString(result.unit.port.empty() ? "unknown" : result.unit.port),
                                             QString::fromStdString(twin.port.empty() ? "unknown" : twin.port),
                                             QString::fromStdString(result.unit.cpuId))));
    }
    if (result.AwaitsReturn() && result.unit.Known() && !InterruptGuard::Requested())
        result = AwaitReturn(link, image, result, args.recorder, rules, node);

    // The same description as each device of update --all and watch gets.
    DeviceRunReport report;
    report.serial = serialText;
    report.path = DevicePath(link, index).toStdString();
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
