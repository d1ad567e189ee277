// The running program's facts for the settings file's place on Windows: a copy in
// Program Files counts as installed, and the user's folder is %APPDATA%.
#include "settings_location.h"

#include <windows.h>
#include <shlobj.h>

#include <string>

namespace tessaro {
namespace fs = std::filesystem;
namespace {

fs::path KnownFolder(REFKNOWNFOLDERID id)
{
    PWSTR path = nullptr;
    fs::path folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path)) && path != nullptr)
        folder = path;
    CoTaskMemFree(path);
    return folder;
}

// Whether a file can be made in `dir`: Windows' access rules (and a read-only
// medium) are known only by trying. The probe goes again when its handle closes.
bool CanCreateFileIn(const fs::path& dir)
{
    const std::wstring probe =
        (dir / (L"tessaro-update-probe-" + std::to_wstring(GetCurrentProcessId()) + L".tmp")).wstring();
    HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

} // namespace

SettingsPlace SystemSettingsPlace(const fs::path& exePath)
{
    SettingsPlace place;
    place.exeDir = exePath.has_parent_path() ? exePath.parent_path() : fs::path(".");
    place.installPrefix = KnownFolder(FOLDERID_ProgramFiles);
    place.appData = KnownFolder(FOLDERID_RoamingAppData);
    if (place.appData.empty())
        if (const wchar_t* appData = _wgetenv(L"APPDATA"))
            place.appData = appData;
    place.writable = CanCreateFileIn;
    return place;
}

} // namespace tessaro
