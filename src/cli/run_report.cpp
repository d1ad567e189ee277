/*
 * Translates the report of one device's run into what the command line shows: outcome word,
 * message, exit code and JSON document. DescribeRun first settles outcome, exit code and message
 * from the result, then derives the current flag from the exit code and fills the document from
 * all of them, so that order must stay. CombinedExitCode does the same for a whole run, working
 * from the tally instead of single reports.
 */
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
    // A two-line text "A\r\nB" comes out as "A: B".
    return DeviceText(text).replace(QStringLiteral("\r\n"), QStringLiteral(": "));
}

QJsonValue Known(const std::string& value)
{
    return value.empty() ? QJsonValue() : QJsonValue(DeviceText(value));
}

void AddFound(QJsonObject& o, const Identification& found)
{
    o[QStringLiteral("bootLoader")] = Known(found.bootVersion);
    // An empty version stands for one that was not read, and Known turns it into null.
    o[QStringLiteral("bios")] = Known(found.biosVersion);
    // Read with the Bios version; a device's own text may be empty.
    o[QStringLiteral("biosText")] = found.biosVersion.empty() ? QJsonValue() : QJsonValue(DeviceText(found.biosText));
}

void AddUnit(QJsonObject& o, const UnitIdentity& unit)
{
    o[QStringLiteral("cpuId")] = unit.cpuId.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(unit.cpuId));
    o[QStringLiteral("port")] = unit.port.empty() ? QJsonValue() : QJsonValue(QString::fromStdString(unit.port));
}

RunDescription DescribeRun(const DeviceRunReport& report, const QString& version)
{
    RunDescription d;
    const QString serial = DeviceText(report.serial);
    const UpdateResult& result = report.result;
    const bool upToDate = result.upToDate;
    // Failure is the starting value; a branch below has to raise it to success or give a more
    // exact code, so a case that sets nothing reports a failed device.
    d.exitCode = kExitFailed;
    switch (result.outcome) {
    case UpdateOutcome::Skipped:
        if (upToDate) {
            d.outcome = QStringLiteral("skipped");
            d.exitCode = kExitOk;
            d.message = QStringLiteral("%1: Bios is up to date (%2), nothing written.").arg(serial, version);
        } else {
            // The identification failed: nothing is known well enough to write.
            d.outcome = QStringLiteral("failed");
            d.message = QStringLiteral("%1: %2").arg(serial, OneLine(report.status));
        }
        break;
    case UpdateOutcome::Written:
        d.outcome = QStringLiteral("written");
        if (upToDate) {
            d.exitCode = kExitOk;
            d.message = QStringLiteral("%1: %2 written. Bios is up to date (%3).")
                            .arg(serial)
                            .arg(Counted(result.blocksWritten, "block", "blocks"))
                            .arg(version);
        } else if (!result.identifiedAfter) {
            d.message = QStringLiteral("%1: Bios written (%2), but the device could not be identified "
                                       "afterwards: %3")
                            .arg(serial)
                            .arg(Counted(result.blocksWritten, "block", "blocks"))
                            .arg(OneLine(report.status));
        } else {
            // The write went through and the device answered, but with another version. The
            // outcome stays "written" while the exit code stays at failed, so the run does not
            // count as current.
            d.message = QStringLiteral("%1: Bios written (%2), but the device reports Bios %3 instead of %4.")
                            .arg(serial)
                            .arg(Counted(result.blocksWritten, "block", "blocks"))
                            .arg(DeviceText(report.found.biosVersion), version);
        }
        break;
    case UpdateOutcome::Failed:
    case UpdateOutcome::Busy:
    case UpdateOutcome::Stopped:
    case UpdateOutcome::InUse:
        // The four outcomes share one path: report.stopped, not the outcome value, decides between
        // "stopped" and "failed".
        d.outcome = report.stopped ? QStringLiteral("stopped") : QStringLiteral("failed");
        // A stop caused by a signal returns 128 plus its number, so Ctrl-C (SIGINT, 2) gives 130;
        // a stop without a caught signal is a plain failure.
        if (report.stopped)
            d.exitCode = InterruptGuard::Requested() ? InterruptGuard::ExitCode() : kExitFailed;
        // Tested after the stop, so a refused record replaces the signal's exit code when both
        // hold.
        if (result.recordRefused)
            d.exitCode = kExitRecord;
        d.message = QStringLiteral("%1: %2").arg(serial, OneLine(result.message.empty() ? report.status : result.message));
        break;
    }
    // Must follow the switch, since success is read from the final exit code.
    d.current = d.exitCode == kExitOk;
    d.line = QStringLiteral("%1 [%2]").arg(d.message, QString::fromStdString(UnitText(result.unit)));

    QJsonObject& o = d.document;
    o = UpdateDocument();
    o[QStringLiteral("image")] = version;
    o[QStringLiteral("device")] = report.position > 0 ? QJsonValue(report.position) : QJsonValue();
    o[QStringLiteral("serial")] = serial;
    o[QStringLiteral("path")] = QString::fromStdString(report.path);
    AddUnit(o, result.unit);
    AddFound(o, report.found);
    o[QStringLiteral("status")] = OneLine(report.status);
    // Without an identification the key keeps the null that UpdateDocument gave it, which differs
    // from false.
    if (result.identified)
        o[QStringLiteral("needsUpdate")] = report.needsUpdate;
    o[QStringLiteral("blocksWritten")] = result.blocksWritten;
    o[QStringLiteral("upToDate")] = upToDate;
    o[QStringLiteral("outcome")] = d.outcome;
    o[QStringLiteral("message")] = d.message;
    // The message doubles as the error text when the device is not current; a current device gets
    // a null error.
    SetResult(o, d.exitCode, d.current ? QString() : d.message);
    return d;
}

int CombinedExitCode(const Tally& tally)
{
    // A signal outranks failures, but only if it really stopped a device: a signal that arrives
    // when all devices end well still returns success below.
    if (tally.stopped > 0 && InterruptGuard::Requested())
        return InterruptGuard::ExitCode();
    if (tally.failed == 0 && tally.stopped == 0)
        return kExitOk;
    // A write held back for want of its record is the history's failure, not the device's.
    return tally.recordRefused > 0 ? kExitRecord : kExitFailed;
}

} // namespace tessaro::cli
