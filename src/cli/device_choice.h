#pragma once
// Which listed device a command works on, how device texts are printed, and what
// to say when a listed device cannot be opened for lack of permission.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaro {
class TComHid;
}

namespace tessaro::cli {

struct DeviceChoice {
    int index = -1;   // into the device list; -1 when none was chosen
    int exitCode = 0; // kExitNoDevice when none was chosen
    std::string error;
};

// The device a command works on, from the 8-bit serial texts of the device list:
// - `position` (from 1) names a list entry directly;
// - `serial` picks the one device whose text equals it as the device gives it;
//   with no such device, as ShownText prints it; with none, either regardless of
//   letter case. Several devices that fit equally well are an error
//   that lists them, so that nothing is sent to a device the user did not mean;
// - with neither, the only device.
// Errors carry device texts raw; they are escaped where they are printed.
DeviceChoice ChooseDevice(const std::vector<std::string>& serialTexts, const std::optional<std::string>& serial,
                          std::optional<int> position = std::nullopt);

// Serial texts of listed devices that could not be opened for lack of permission.
std::vector<std::string> DeniedDevices(const TComHid& link);
// Names those devices and tells how to load the udev rule; empty for none.
std::string PermissionMessage(const std::vector<std::string>& deniedSerials);
// The udev rule file to point the user to: where the build installs it, or the
// source tree's copy when the program runs from its build tree.
std::string UdevRulePath();

// An 8-bit device text as UTF-8, unchanged: for JSON, which escapes by itself.
std::string DeviceText(const std::string& ansi);
// An 8-bit device text for a terminal: control characters become \xHH and a
// backslash \\, so a device cannot move the cursor or split a line.
std::string ShownText(const std::string& ansi);
// The same for UTF-8 text already converted.
std::string Escaped(const std::string& text);
// "1 device", "2 devices": a count with its noun in the number the count needs.
std::string Counted(std::int64_t count, const char* one, const char* many);

} // namespace tessaro::cli
