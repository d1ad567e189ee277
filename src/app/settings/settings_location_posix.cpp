// The running program's facts for the settings file's place on Linux and other POSIX systems.
#include "settings_location.h"

#include <cstdlib>

#include <unistd.h>

#ifndef TESSARO_INSTALL_PREFIX
#define TESSARO_INSTALL_PREFIX "/usr/local"
#endif

namespace tessaro {
namespace fs = std::filesystem;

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
