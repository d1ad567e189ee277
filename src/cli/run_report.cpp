#include "cli/run_report.h"

#include "cli/device_choice.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "cli/json_result.h"

#include <QJsonValue>

namespace tessaro::cli {
namespace {

constexpr char kUpToDate[] = "Bios is up to date";

QString OneLine(const std::string& text)
{
    return DeviceText(text).replace(QStringLiteral("\r\n"), QStringLiteral(": "));
}

QJsonValue Label(const std::string& text)
{
    return text == "---" ? QJsonValue() : QJsonValue(DeviceText(text));
}

} // namespace

RunDescription DescribeRun(const DeviceRunReport& report, const QString& version)
{
    RunDescription d;
    const QString serial = DeviceText(report.serial);
    const UpdateResult& result = report.result;
    const bool upToDate = report.status == kUpToDate;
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
            d.message = QStringLiteral("%1: %2 blocks written. Bios is up to date (%3).")
                            .arg(serial)
                            .arg(result.blocksWritten)
                            .arg(version);
        } else if (!result.identifiedAfter) {
            d.message = QStringLiteral("%1: Bios written (%2 blocks), but the device could not be identified "
                                       "afterwards: %3")
                            .arg(serial)
                            .arg(result.blocksWritten)
                            .arg(OneLine(report.status));
        } else {
            d.message = QStringLiteral("%1: Bios written (%2 blocks), but the device reports Bios %3 instead of %4.")
                            .arg(serial)
                            .arg(result.blocksWritten)
                            .arg(DeviceText(report.bios), version);
        }
        break;
    case UpdateOutcome::Failed:
    case UpdateOutcome::Busy:
        d.outcome = report.stopped ? QStringLiteral("stopped") : QStringLiteral("failed");
        if (report.stopped)
            d.exitCode = InterruptGuard::Requested() ? InterruptGuard::ExitCode() : kExitFailed;
        if (result.recordRefused)
            d.exitCode = kExitRecord;
        d.message = QStringLiteral("%1: %2").arg(serial, OneLine(result.message.empty() ? report.status : result.message));
        break;
    }
    d.current = d.exitCode == kExitOk;

    QJsonObject& o = d.document;
    o = UpdateDocument();
    o[QStringLiteral("image")] = version;
    o[QStringLiteral("device")] = report.position > 0 ? QJsonValue(report.position) : QJsonValue();
    o[QStringLiteral("serial")] = serial;
    o[QStringLiteral("path")] = QString::fromStdString(report.path);
    o[QStringLiteral("bootLoader")] = Label(report.boot);
    o[QStringLiteral("bios")] = Label(report.bios);
    o[QStringLiteral("biosText")] = Label(report.info);
    o[QStringLiteral("status")] = OneLine(report.status);
    if (result.identified)
        o[QStringLiteral("needsUpdate")] = report.needsUpdate;
    o[QStringLiteral("blocksWritten")] = result.blocksWritten;
    o[QStringLiteral("upToDate")] = upToDate;
    o[QStringLiteral("outcome")] = d.outcome;
    o[QStringLiteral("message")] = d.message;
    SetResult(o, d.exitCode, d.current ? QString() : d.message);
    return d;
}

int CombinedExitCode(int stopped, int failed)
{
    if (stopped > 0 && InterruptGuard::Requested())
        return InterruptGuard::ExitCode();
    return failed > 0 || stopped > 0 ? kExitFailed : kExitOk;
}

} // namespace tessaro::cli
