#include "app/window_texts.h"

#include "common/ansi.h"
#include "common/utf8.h"
#include "platform/udev_rule.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace tessaro {
namespace {

std::string AnsiToUtf8(const std::string& text)
{
    return Utf16ToUtf8(AnsiToUtf16(text));
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

} // namespace

LocalTime LocalTimeNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

std::string PermissionStatusText()
{
    return "No permission to open the device";
}

std::string PermissionFixText()
{
    std::string lines = "No permission to open the device's hidraw node.";
    for (const auto& step : hid::PermissionFixSteps(hid::ProgramUdevRule(), hid::CurrentUserName()))
        lines += '\n' + step;
    return lines;
}

std::string LastUpdateLine(const std::string& serialText, const LocalTime& when, const UpdateResult& result)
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
    ReplaceAll(outcome, "\r\n", " ");
    std::replace(outcome.begin(), outcome.end(), '\r', ' ');
    std::replace(outcome.begin(), outcome.end(), '\n', ' ');
    char time[32];
    std::snprintf(time, sizeof time, "%04d-%02d-%02d %02d:%02d:%02d", when.year, when.month, when.day, when.hour,
                  when.minute, when.second);
    return "Last update of " + serialText + " at " + time + ": " + outcome;
}

std::string UnitLine(const UnitIdentity& unit)
{
    return unit.Known() ? UnitText(unit) : std::string();
}

std::string StatusHint(const std::string& status, bool permissionDenied, const std::string& unit,
                       const std::string& lastUpdate)
{
    std::string hint;
    const auto add = [&hint](const std::string& line) {
        if (!hint.empty())
            hint += '\n';
        hint += line;
    };
    if (!status.empty()) {
        std::string text = AnsiToUtf8(status);
        ReplaceAll(text, "\r\n", "\n");
        add(text);
    }
    if (permissionDenied)
        add(PermissionFixText());
    if (!unit.empty())
        add(unit);
    if (!lastUpdate.empty())
        add(AnsiToUtf8(lastUpdate));
    return hint;
}

} // namespace tessaro
