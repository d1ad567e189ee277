// Where the history file is kept (declared in store_recorder.h): a file of its own,
// so that it builds where the rest of the recorder does not yet.
#include "records/store_recorder.h"

#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#endif

namespace tessaro::records {
namespace fs = std::filesystem;
namespace {

#ifdef _WIN32
// The variable as Windows keeps it, in UTF-16: a path in any script arrives whole.
fs::path EnvPath(const char* name)
{
    const std::wstring wide(name, name + std::char_traits<char>::length(name)); // names are ASCII
    const wchar_t* value = ::_wgetenv(wide.c_str());
    return value ? fs::path(value) : fs::path();
}

// The user's own application data on this machine (not the roaming one): the
// history is of this machine's updates.
fs::path UserDataFolder()
{
    PWSTR folder = nullptr;
    fs::path base;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder)) && folder)
        base = folder;
    ::CoTaskMemFree(folder);
    return base;
}
#else
fs::path EnvPath(const char* name)
{
    const char* value = std::getenv(name);
    return value ? fs::path(value) : fs::path();
}

fs::path UserDataFolder()
{
    // XDG base directory rules: a relative $XDG_DATA_HOME is ignored.
    if (fs::path xdg = EnvPath("XDG_DATA_HOME"); xdg.is_absolute())
        return xdg;
    if (fs::path home = EnvPath("HOME"); !home.empty())
        return home / ".local" / "share";
    return {};
}
#endif

} // namespace

fs::path HistoryFilePath(bool demo)
{
    if (fs::path file = EnvPath("TESSARO_HISTORY_FILE"); !file.empty())
        return file;
    if (demo) {
        if (fs::path state = EnvPath("TESSARO_DEMO_STATE"); !state.empty())
            return state / "history.sqlite";
    }
    fs::path base = UserDataFolder();
    if (base.empty())
        return {};
    base /= "tessaro-update";
    return demo ? base / "demo" / "history.sqlite" : base / "history.sqlite";
}

} // namespace tessaro::records
