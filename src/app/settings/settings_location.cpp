#include "settings_location.h"

#include <cstdlib>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#ifndef TESSARO_INSTALL_PREFIX
#define TESSARO_INSTALL_PREFIX "/usr/local"
#endif

namespace tessaro {
namespace fs = std::filesystem;
namespace {

// The path without "." and "..", symbolic links resolved as far as they exist.
fs::path Normal(const fs::path& path)
{
    std::error_code ec;
    const fs::path normal = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : normal;
}

bool IsWithin(const fs::path& path, const fs::path& dir)
{
    if (dir.empty())
        return false;
    const fs::path relative = Normal(path).lexically_relative(Normal(dir));
    return !relative.empty() && *relative.begin() != "..";
}

bool IsSystemBinDir(const fs::path& dir)
{
    static const char* const kSystemDirs[] = {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/local/bin",
                                              "/usr/local/sbin", "/usr/games", "/usr/local/games"};
    const fs::path normal = Normal(dir);
    for (const char* system : kSystemDirs)
        if (normal == Normal(system))
            return true;
    return false;
}

// Under the prefix the build installs to, or laid out as an installation made with
// another prefix: <prefix>/bin beside <prefix>/share/applications/tessaro-update.desktop.
bool IsInstalled(const fs::path& exeDir, const fs::path& prefix)
{
    if (!prefix.empty() && Normal(prefix) != Normal("/") && IsWithin(exeDir, prefix))
        return true;
    std::error_code ec;
    return Normal(exeDir).filename() == "bin" &&
           fs::exists(exeDir / ".." / "share" / "applications" / "tessaro-update.desktop", ec);
}

bool EntryExists(const fs::path& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0; // a dangling link counts: it is the user's file
}

} // namespace

fs::path UserConfigDir(const SettingsPlace& place)
{
    // XDG base directory rules: a relative $XDG_CONFIG_HOME is ignored.
    fs::path base;
    if (!place.xdgConfigHome.empty() && fs::path(place.xdgConfigHome).is_absolute())
        base = place.xdgConfigHome;
    else if (!place.home.empty())
        base = fs::path(place.home) / ".config";
    else
        return {};
    return base / "tessaro-update";
}

fs::path SettingsFilePath(const SettingsPlace& place)
{
    fs::path beside = place.exeDir / kSettingsFileName;
    if (EntryExists(beside))
        return beside;
    const bool installed = IsInstalled(place.exeDir, place.installPrefix);
    const bool system = IsSystemBinDir(place.exeDir);
    if (!installed && !system && place.writable && place.writable(place.exeDir))
        return beside;
    const fs::path config = UserConfigDir(place);
    if (!config.empty())
        return config / kSettingsFileName;
    return system ? fs::path() : beside;
}

fs::path DemoSettingsFilePath(const SettingsPlace& place, const std::string& demoStateDir)
{
    if (!demoStateDir.empty())
        return fs::path(demoStateDir) / kSettingsFileName;
    const fs::path config = UserConfigDir(place);
    if (!config.empty())
        return config / "demo" / kSettingsFileName;
    std::error_code ec;
    return fs::temp_directory_path(ec) / "tessaro-update-demo" / kSettingsFileName;
}

SettingsPlace SystemSettingsPlace(const fs::path& exePath)
{
    SettingsPlace place;
    place.exeDir = exePath.has_parent_path() ? exePath.parent_path() : fs::path(".");
    place.installPrefix = TESSARO_INSTALL_PREFIX;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"))
        place.xdgConfigHome = xdg;
    if (const char* home = std::getenv("HOME"))
        place.home = home;
    place.writable = [](const fs::path& dir) { return ::access(dir.c_str(), W_OK) == 0; };
    return place;
}

} // namespace tessaro
