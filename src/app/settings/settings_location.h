#pragma once
#include <filesystem>
#include <functional>
#include <string>

namespace tessaro {

inline constexpr char kSettingsFileName[] = "Tessaro_Update.ini";

// What decides where the settings file lives. SystemSettingsPlace() fills it from the
// running program and its environment; tests fill it by hand.
struct SettingsPlace {
    std::filesystem::path exeDir;        // directory of the running executable
    std::filesystem::path installPrefix; // where the build installs to
    std::string xdgConfigHome;           // $XDG_CONFIG_HOME, may be empty
    std::string home;                    // $HOME, may be empty
    // Windows: %APPDATA%, the per-user folder's base in place of the XDG ones.
    std::filesystem::path appData;
    // May the user create files in this directory?
    std::function<bool(const std::filesystem::path&)> writable;
};

// The settings file:
//  - "Tessaro_Update.ini" beside the executable when one is there already (portable
//    copies, files carried over from another installation), or when the executable's
//    directory is the user's own (a build tree, an unpacked copy);
//  - otherwise, when that directory is not writable, lies under the install prefix
//    or is a system bin directory, $XDG_CONFIG_HOME/tessaro-update/Tessaro_Update.ini
//    (default ~/.config/...); on Windows %APPDATA%\tessaro-update\Tessaro_Update.ini
//    (a copy in Program Files, the folder Windows installs programs to).
// Empty when neither place can be used (no home to put it in): settings then last for
// the run only, and no file is created in a system directory.
std::filesystem::path SettingsFilePath(const SettingsPlace& place);

// Demo runs keep settings of their own, so a later real run does not prefer a demo
// device: in the demo state folder when one is set, else in a "demo" folder of the
// user's configuration, else in the system's temporary folder.
std::filesystem::path DemoSettingsFilePath(const SettingsPlace& place, const std::string& demoStateDir);

// The per-user folder "tessaro-update" under %APPDATA% where that is set, else under
// $XDG_CONFIG_HOME (default ~/.config); empty without a usable home.
std::filesystem::path UserConfigDir(const SettingsPlace& place);

// The running program's facts: install prefix as built (on Windows the Program
// Files folder), environment, whether the user may create files.
SettingsPlace SystemSettingsPlace(const std::filesystem::path& exePath);

} // namespace tessaro
