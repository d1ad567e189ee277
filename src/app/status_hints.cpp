#include "app/status_hints.h"

#include "platform/udev_rule.h"

#include <QStringList>

#include <algorithm>

namespace tessaro {

QString PermissionStatusText()
{
    return QStringLiteral("No permission to open the device");
}

QString PermissionFixLine()
{
    QStringList lines{QStringLiteral("No permission to open the device's hidraw node.")};
    for (const auto& step : hid::PermissionFixSteps(hid::ProgramUdevRule(), hid::CurrentUserName()))
        lines << QString::fromStdString(step);
    return lines.join(QLatin1Char('\n'));
}

std::string LastUpdateLine(const std::string& serialText, const QDateTime& when, const UpdateResult& result)
{
    std::string outcome;
    switch (result.outcome) {
    case UpdateOutcome::Written: outcome = "Bios written"; break;
    case UpdateOutcome::Current: outcome = "Nothing written"; break;
    case UpdateOutcome::Failed:
    case UpdateOutcome::Busy:
    case UpdateOutcome::Stopped:
    case UpdateOutcome::InUse: outcome = result.message; break;
    }
    // What the final identification said, or why nothing was written: the result's own panel text.
    if (!FailedOutcome(result.outcome) && !result.status.empty())
        outcome += ": " + result.status;
    // One line: a line break becomes a blank, as the status panel shows it.
    for (std::size_t at = outcome.find("\r\n"); at != std::string::npos; at = outcome.find("\r\n", at))
        outcome.replace(at, 2, " ");
    std::replace(outcome.begin(), outcome.end(), '\r', ' ');
    std::replace(outcome.begin(), outcome.end(), '\n', ' ');
    const std::string time = when.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
    return "Last update of " + serialText + " at " + time + ": " + outcome;
}

QString UnitLine(const UnitIdentity& unit)
{
    // Before the unit is known this gives an empty text, which StatusToolTip skips.
    return unit.Known() ? QString::fromStdString(UnitText(unit)) : QString();
}

QString StatusToolTip(const QString& status, bool permissionDenied, const QString& unit, const QString& lastUpdate)
{
    QStringList lines;
    // QString::replace changes its object in place, so it works on a copy of the const status.
    if (!status.isEmpty())
        lines << QString(status).replace(QLatin1String("\r\n"), QLatin1String("\n"));
    if (permissionDenied)
        lines << PermissionFixLine();
    if (!unit.isEmpty())
        lines << unit;
    if (!lastUpdate.isEmpty())
        lines << lastUpdate;
    return lines.join(QLatin1Char('\n'));
}

} // namespace tessaro
