#include "cli/run_report.h"

#include "cli/device_choice.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "cli/json_result.h"
#include "cli/run_session.h"

#include <QJsonValue>

namespace tessaro::cli {

QString OneLine(const std::string& text)
{
    return DeviceText(text).replace(QStringLiteral("\r\n"), QStringLiteral(": "));
}

QJsonValue Known(const std::string& value)
{
    return value.empty() ? QJsonValue() : QJsonValue(DeviceText(value));
}

void AddFound(QJsonObject& o, const Identification& found)
{
    o[QStringLiteral("bootLoader")] = Known(found.bootVersion);
    o[QStringLiteral("bios")] = Known(found.biosVersion);
    // Read with the Bios version; a device's own text may be empty.
    o[QStringLiteral("biosText")] = found.biosVersion.empty() ? QJsonValue() : QJsonValue(DeviceText(found.biosText));
}

void AddUnit(QJsonObject& o, const UnitIdentity& unit)
{
    o[QStringLiteral("cpuId")] = unit.cpuId.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(unit.cpuId));
    o[QStringLiteral("port")] = unit.port.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(unit.port));
}

int ExitCodeOf(const UpdateResult& result)
{
    if (result.recordRefused)
        return kExitRecord;
    switch (result.outcome) {
    case UpdateOutcome::Written:
    case UpdateOutcome::Current: return kExitOk;
    case UpdateOutcome::Stopped: return InterruptGuard::Requested() ? InterruptGuard::ExitCode() : kExitFailed;
    case UpdateOutcome::Failed:
    case UpdateOutcome::Busy:
    case UpdateOutcome::InUse: break;
    }
    return kExitFailed;
}

RunDescription DescribeRun(const DeviceRunReport& report, const QString& version)
{
    RunDescription d;
    const QString serial = DeviceText(report.serial);
    const UpdateResult& result = report.result;
    d.exitCode = ExitCodeOf(result);
    d.outcome = QString::fromLatin1(OutcomeName(result.outcome));
    const QString blocks = Counted(result.blocksWritten, "block", "blocks");
    switch (result.outcome) {
    case UpdateOutcome::Current:
        d.message = QStringLiteral("%1: Bios is up to date (%2), nothing written.").arg(serial, version);
        break;
    case UpdateOutcome::Written:
        d.message = QStringLiteral("%1: %2 written. Bios is up to date (%3).").arg(serial, blocks, version);
        break;
    case UpdateOutcome::Failed:
    case UpdateOutcome::Busy:
    case UpdateOutcome::Stopped:
    case UpdateOutcome::InUse:
        if (result.step == FailedStep::Confirmation && !result.identifiedAfter)
            d.message = QStringLiteral("%1: Bios written (%2), but the device could not be identified afterwards: %3")
                            .arg(serial, blocks, OneLine(result.message));
        else if (result.step == FailedStep::Confirmation && result.found.unit.SameChip(result.unit))
            d.message = QStringLiteral("%1: Bios written (%2), but the device reports Bios %3 instead of %4.")
                            .arg(serial, blocks, DeviceText(result.biosAfter), version);
        else
            d.message = QStringLiteral("%1: %2").arg(serial, OneLine(result.message));
        break;
    }
    if (result.identityConflict)
        d.message += QStringLiteral(" Identity conflict: another unit present reports CPU %1.")
                         .arg(QString::fromStdString(result.unit.cpuId));
    d.current = d.exitCode == kExitOk;
    d.line = QStringLiteral("%1 [%2]").arg(d.message, QString::fromStdString(UnitText(result.unit)));

    QJsonObject& o = d.document;
    o = UpdateDocument();
    o[QStringLiteral("image")] = version;
    o[QStringLiteral("device")] = report.position > 0 ? QJsonValue(report.position) : QJsonValue();
    o[QStringLiteral("serial")] = serial;
    o[QStringLiteral("path")] = QString::fromStdString(report.path);
    AddUnit(o, result.unit);
    AddFound(o, result.found);
    o[QStringLiteral("status")] = OneLine(result.status);
    if (result.identified)
        o[QStringLiteral("needsUpdate")] = result.needsUpdate;
    o[QStringLiteral("blocksWritten")] = result.blocksWritten;
    o[QStringLiteral("upToDate")] = result.upToDate;
    o[QStringLiteral("identityConflict")] = result.identityConflict;
    o[QStringLiteral("outcome")] = d.outcome;
    o[QStringLiteral("message")] = d.message;
    SetResult(o, d.exitCode, d.current ? QString() : d.message);
    return d;
}

int CombinedExitCode(const Tally& tally)
{
    if (tally.stopped > 0 && InterruptGuard::Requested())
        return InterruptGuard::ExitCode();
    if (tally.failed == 0 && tally.stopped == 0)
        return kExitOk;
    // A write held back for want of its record is the history's failure, not the device's.
    return tally.recordRefused > 0 ? kExitRecord : kExitFailed;
}

} // namespace tessaro::cli
