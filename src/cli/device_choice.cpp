#include "cli/device_choice.h"

#include "cli/exit_codes.h"
#include "common/qt_text.h"
#include "device/com_hid.h"

#include <QStringList>

namespace tessaro::cli {

QString DeviceText(const std::string& ansi)
{
    return FromAnsi(ansi);
}

namespace {

QString Listing(const std::vector<std::string>& serialTexts)
{
    QStringList names;
    for (const auto& s : serialTexts)
        names << DeviceText(s);
    return names.join(QStringLiteral(", "));
}

} // namespace

DeviceChoice ChooseDevice(const std::vector<std::string>& serialTexts, const std::optional<QString>& serial)
{
    DeviceChoice choice;
    choice.exitCode = kExitNoDevice;
    if (serialTexts.empty()) {
        choice.error = QStringLiteral("No TESSARO device found (USB 16C0:2AA5).");
        return choice;
    }
    if (serial) {
        for (std::size_t i = 0; i < serialTexts.size(); ++i) {
            if (DeviceText(serialTexts[i]).compare(*serial, Qt::CaseInsensitive) == 0) {
                choice.index = int(i);
                choice.exitCode = kExitOk;
                return choice;
            }
        }
        choice.error = QStringLiteral("No TESSARO device with serial \"%1\"; connected: %2.")
                           .arg(*serial, Listing(serialTexts));
        return choice;
    }
    if (serialTexts.size() > 1) {
        choice.error = QStringLiteral("%1 TESSARO devices are connected (%2); name one with --serial.")
                           .arg(serialTexts.size())
                           .arg(Listing(serialTexts));
        return choice;
    }
    choice.index = 0;
    choice.exitCode = kExitOk;
    return choice;
}

std::vector<std::string> DeniedDevices(const TComHid& link)
{
    std::vector<std::string> denied;
    for (const auto& e : link.Devices)
        if (e.device && e.device->LastOpenError() == hid::OpenError::AccessDenied)
            denied.push_back(e.text);
    return denied;
}

QString PermissionMessage(const std::vector<std::string>& deniedSerials)
{
    if (deniedSerials.empty())
        return {};
    return QStringLiteral(
               "Cannot open %1: permission denied on the device's hidraw node.\n"
               "Install the udev rule %2, which gives the logged-in user access to TESSARO devices:\n"
               "  sudo cp packaging/%2 /etc/udev/rules.d/\n"
               "  sudo udevadm control --reload-rules && sudo udevadm trigger\n"
               "(cmake --install puts it into <prefix>/lib/udev/rules.d; udev reads it there for the\n"
               "prefix /usr.) Then unplug the device and plug it in again.")
        .arg(Listing(deniedSerials), QLatin1String(kUdevRuleName));
}

} // namespace tessaro::cli
