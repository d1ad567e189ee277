#include "settings_location.h"

// Where the settings file lives, by rules alone; the system's facts come from
// settings_location_posix.cpp or settings_location_win.cpp.
#include <system_error>

namespace tessaro {
namespace fs = std::filesystem;
namespace {

// The path without "." and "..", symbolic links resolved as far as they exist.
fs::path Normal(const fs::path& path)
{
    std::error_code ec;
    // Resolving needs the file system and can fail; the purely textual form then stands in, so
    // callers get a path and no exception.
    const fs::path normal = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : normal;
}

bool IsWithin(const fs::path& path, const fs::path& dir)
{
    if (dir.empty())
        return false;
    // Both sides are resolved first, so links do not hide a match. /usr/local/bin against
    // /usr/local gives "bin", which is within; /opt/x gives "../../opt/x", which is not. A
    // directory counts as within itself, since the result is then ".".
    const fs::path relative = Normal(path).lexically_relative(Normal(dir));
    return !relative.empty() && *relative.begin() != "..";
}

bool IsSystemBinDir(const fs::path& dir)
{
#if defined(_WIN32)
    (void)dir; // Windows keeps its programs in Program Files: the install prefix
    return false;
#else
    static const char* const kSystemDirs[] = {"/bin",           "/sbin",           "/usr/bin",   "/usr/sbin",
                                              "/usr/local/bin", "/usr/local/sbin", "/usr/games", "/usr/local/games"};
    const fs::path normal = Normal(dir);
    for (const char* system : kSystemDirs)
        if (normal == Normal(system))
            return true;
    return false;
#endif
}

// Under the prefix the build installs to, or laid out as an installation made with
// another prefix: <prefix>/bin beside <prefix>/share/applications/tessaro-update.desktop.
bool IsInstalled(const fs::path& exeDir, const fs::path& prefix)
{
    // A prefix of "/" would contain every absolute path and make each copy look installed.
    if (!prefix.empty() && Normal(prefix) != Normal("/") && IsWithin(exeDir, prefix))
        return true;
    std::error_code ec;
    return Normal(exeDir).filename() == "bin" &&
           fs::exists(exeDir / ".." / "share" / "applications" / "tessaro-update.desktop", ec);
}

bool EntryExists(const fs::path& path)
{
    // A dangling link counts: it is the user's file.
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

} // namespace

fs::path UserConfigDir(const SettingsPlace& place)
{
    // XDG base directory rules: a relative $XDG_CONFIG_HOME is ignored.
    fs::path base;
    if (!place.appData.empty() && place.appData.is_absolute())
        base = place.appData;
    else if (!place.xdgConfigHome.empty() && fs::path(place.xdgConfigHome).is_absolute())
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

} // namespace tessaro
