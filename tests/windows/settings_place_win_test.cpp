// Where the settings file goes on Windows, from the system's own facts: beside a
// copy the user unpacked, in %APPDATA% for one in Program Files.
#include "app/settings/settings_location.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <filesystem>

namespace tessaro {
namespace {

namespace fs = std::filesystem;

fs::path Known(REFKNOWNFOLDERID id)
{
    PWSTR path = nullptr;
    fs::path folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)))
        folder = path;
    CoTaskMemFree(path);
    return folder;
}

TEST(WinSettingsPlace, BesideAnUnpackedCopyElseInAppData)
{
    const fs::path appData = Known(FOLDERID_RoamingAppData);
    const fs::path programFiles = Known(FOLDERID_ProgramFiles);
    ASSERT_FALSE(appData.empty());
    ASSERT_FALSE(programFiles.empty());
    const fs::path unpacked = fs::temp_directory_path() / ("tessaro-place-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(unpacked);

    const struct {
        fs::path exeDir;
        fs::path expected;
    } cases[] = {
        {unpacked, unpacked / "Tessaro_Update.ini"},
        // Wine lets anyone write there; being Program Files is what counts.
        {programFiles / "TESSARO Update", appData / "tessaro-update" / "Tessaro_Update.ini"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exeDir.string());
        const SettingsPlace place = SystemSettingsPlace(c.exeDir / "tessaro-update.exe");
        EXPECT_EQ(place.appData, appData);
        EXPECT_TRUE(place.writable(unpacked));
        EXPECT_EQ(SettingsFilePath(place), c.expected);
    }
    EXPECT_FALSE(SystemSettingsPlace({}).writable(unpacked / "missing")) << "no folder: nothing can be made";
    EXPECT_TRUE(fs::is_empty(unpacked)) << "the writability probe is gone again";
    fs::remove_all(unpacked);
}

} // namespace
} // namespace tessaro
