#pragma once
// Which listed device a command works on, and what to say when a listed device
// cannot be opened for lack of permission.
#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace tessaro {
class TComHid;
}

namespace tessaro::cli {

inline constexpr char kUdevRuleName[] = "70-tessaro-update.rules";

struct DeviceChoice {
    int index = -1;    // into the device list; -1 when none was chosen
    int exitCode = 0;  // kExitNoDevice when none was chosen
    QString error;
};

// The only device, or the first whose serial text equals `serial` regardless of
// letter case. Serial texts are the 8-bit texts of the device list.
DeviceChoice ChooseDevice(const std::vector<std::string>& serialTexts, const std::optional<QString>& serial);

// Serial texts of listed devices that could not be opened for lack of permission.
std::vector<std::string> DeniedDevices(const TComHid& link);
// Names those devices and tells how to install the udev rule; empty for none.
QString PermissionMessage(const std::vector<std::string>& deniedSerials);

// A serial text (or any 8-bit device text) for printing.
QString DeviceText(const std::string& ansi);

} // namespace tessaro::cli
