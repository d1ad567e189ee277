#include "cli/device_choice.h"

#include "cli/exit_codes.h"
#include "platform/qt/qt_text.h"
#include "device/com_hid.h"
#include "platform/udev_rule.h"

#include <QStringList>

namespace tessaro::cli {

QString DeviceText(const std::string& ansi)
{
    return FromAnsi(ansi);
}

QString Escaped(const QString& text)
{
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || (u >= 0x7F && u <= 0x9F))
            shown += QStringLiteral("\\x") + QString::number(unsigned(u), 16).toUpper().rightJustified(2, u'0');
        else if (u == u'\\')
            shown += QStringLiteral("\\\\");
        else
            shown += c;
    }
    return shown;
}

QString Counted(qint64 count, const char* one, const char* many)
{
    return QStringLiteral("%1 %2").arg(count).arg(QLatin1String(count == 1 ? one : many));
}

QString ShownText(const std::string& ansi)
{
    return Escaped(DeviceText(ansi));
}

namespace {

QString Candidates(const std::vector<std::string>& serialTexts, const std::vector<int>& indices)
{
    QStringList names;
    for (int i : indices)
        names << QStringLiteral("#%1 %2").arg(i + 1).arg(DeviceText(serialTexts[std::size_t(i)]));
    return names.join(QStringLiteral(", "));
}

std::vector<int> All(std::size_t n)
{
    std::vector<int> all;
    for (std::size_t i = 0; i < n; ++i)
        all.push_back(int(i));
    return all;
}

DeviceChoice Chosen(int index)
{
    DeviceChoice c;
    c.index = index;
    c.exitCode = kExitOk;
    return c;
}

DeviceChoice NotChosen(const QString& error)
{
    DeviceChoice c;
    c.exitCode = kExitNoDevice;
    c.error = error;
    return c;
}

} // namespace

DeviceChoice ChooseDevice(const std::vector<std::string>& serialTexts, const std::optional<QString>& serial,
                          std::optional<int> position)
{
    if (serialTexts.empty())
        return NotChosen(QStringLiteral("No TESSARO device found (USB 16C0:2AA5)."));
    const std::vector<int> all = All(serialTexts.size());

    if (position) {
        if (*position >= 1 && std::size_t(*position) <= serialTexts.size())
            return Chosen(*position - 1);
        return NotChosen(QStringLiteral("No TESSARO device at position %1; connected: %2.")
                             .arg(*position)
                             .arg(Candidates(serialTexts, all)));
    }

    if (serial) {
        // The text as the device gives it, then as list prints it, then either regardless of case.
        std::vector<int> exact, shown, folded;
        for (int i : all) {
            const QString text = DeviceText(serialTexts[std::size_t(i)]);
            const QString escaped = Escaped(text);
            if (text == *serial)
                exact.push_back(i);
            else if (escaped == *serial)
                shown.push_back(i);
            else if (text.compare(*serial, Qt::CaseInsensitive) == 0 || escaped.compare(*serial, Qt::CaseInsensitive) == 0)
                folded.push_back(i);
        }
        const std::vector<int>& matches = !exact.empty() ? exact : !shown.empty() ? shown : folded;
        if (matches.size() == 1)
            return Chosen(matches.front());
        if (matches.empty())
            return NotChosen(QStringLiteral("No TESSARO device with serial \"%1\"; connected: %2.")
                                 .arg(*serial, Candidates(serialTexts, all)));
        return NotChosen(QStringLiteral("Serial \"%1\" fits several TESSARO devices (%2); name one with --device N.")
                             .arg(*serial, Candidates(serialTexts, matches)));
    }

    if (serialTexts.size() > 1)
        return NotChosen(QStringLiteral("%1 TESSARO devices are connected (%2); name one with --serial or --device.")
                             .arg(serialTexts.size())
                             .arg(Candidates(serialTexts, all)));
    return Chosen(0);
}

std::vector<std::string> DeniedDevices(const TComHid& link)
{
    std::vector<std::string> denied;
    for (const auto& e : link.Devices)
        if (e.device && e.device->LastOpenError() == hid::OpenError::AccessDenied)
            denied.push_back(e.text);
    return denied;
}

QString UdevRulePath()
{
    const auto rule = hid::ProgramUdevRule();
    return rule.path.empty() ? QLatin1String(hid::kUdevRuleName) : QString::fromStdString(rule.path);
}

QString PermissionMessage(const std::vector<std::string>& deniedSerials)
{
    if (deniedSerials.empty())
        return {};
    QStringList names;
    for (const auto& s : deniedSerials)
        names << ShownText(s);
    QStringList lines{QStringLiteral("Cannot open %1: permission denied on the device's hidraw node.")
                          .arg(names.join(QStringLiteral(", ")))};
    for (const auto& step : hid::PermissionFixSteps(hid::ProgramUdevRule(), hid::CurrentUserName()))
        lines << QString::fromStdString(step);
    return lines.join(QLatin1Char('\n'));
}

} // namespace tessaro::cli
