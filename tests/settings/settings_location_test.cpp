/*
 * Checks which path is chosen for the settings file, with a SettingsPlace filled by hand instead
 * of the real environment. The fixture lays out a build tree in a temporary directory, and the
 * tests change its fields step by step, so later expectations rest on the lines before them.
 * Whether a directory can be written is answered by a flag, which keeps the results the same for
 * root.
 */
#include "app/settings/settings_location.h"
#include "settings_test_util.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tessaro {
namespace {

namespace fs = std::filesystem;

class SettingsLocationTest : public ::testing::Test {
protected:
    SettingsLocationTest()
    {
        place.exeDir = root / "build" / "src" / "app";
        // Only this directory is created. The prefix and home stay mere names, so choosing a path
        // must not depend on their existence.
        fs::create_directories(place.exeDir);
        place.installPrefix = root / "prefix";
        place.home = (root / "home").string();
        // Reads the member at each call, so a test can flip writable without filling place again.
        place.writable = [this](const fs::path&) { return writable; };
    }

    QTemporaryDir dir;
    fs::path root = dir.path().toStdString();
    SettingsPlace place;
    bool writable = true;
};

TEST_F(SettingsLocationTest, BesideTheExecutableOrInTheUsersConfiguration)
{
    const fs::path beside = place.exeDir / "Tessaro_Update.ini";
    const fs::path user = root / "home" / ".config" / "tessaro-update" / "Tessaro_Update.ini";
    EXPECT_EQ(SettingsFilePath(place), beside) << "a build tree of the user's own";

    writable = false;
    EXPECT_EQ(SettingsFilePath(place), user) << "a directory the user may not write";
    place.xdgConfigHome = (root / "xdg").string();
    EXPECT_EQ(SettingsFilePath(place), root / "xdg" / "tessaro-update" / "Tessaro_Update.ini");
    place.xdgConfigHome = "relative/xdg"; // ignored, as the base directory rules say
    EXPECT_EQ(SettingsFilePath(place), user);

    writable = true;
    // The executable's directory, build/src/app, now lies below the prefix and counts as
    // installed.
    place.installPrefix = root / "build";
    EXPECT_EQ(SettingsFilePath(place), user) << "a writable directory under the install prefix";

    // Both reasons against this place hold now, the prefix and the missing write access, yet the
    // existing file outranks them.
    test::WriteBytes(beside, "[CONFIG]\r\n");
    writable = false;
    EXPECT_EQ(SettingsFilePath(place), beside) << "a file already beside the executable wins";
}

TEST_F(SettingsLocationTest, InstalledLayoutCountsWhateverThePrefixWas)
{
    place.exeDir = root / "elsewhere" / "bin";
    fs::create_directories(place.exeDir);
    fs::create_directories(root / "elsewhere" / "share" / "applications");
    EXPECT_EQ(SettingsFilePath(place), place.exeDir / "Tessaro_Update.ini");
    // The share/applications directory alone proved nothing; this desktop entry beside bin marks
    // an installation.
    test::WriteBytes(root / "elsewhere" / "share" / "applications" / "tessaro-update.desktop", "");
    EXPECT_EQ(SettingsFilePath(place), root / "home" / ".config" / "tessaro-update" / "Tessaro_Update.ini");
}

// Root may write anywhere, yet no settings file is ever created in a system bin directory.
TEST_F(SettingsLocationTest, NeverInASystemBinDirectory)
{
    for (const char* bin : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        SCOPED_TRACE(bin);
        place.exeDir = bin;
        // A prefix that contains none of these directories, so the prefix rule cannot be what
        // turns them down.
        place.installPrefix = "/opt/none";
        place.home = (root / "home").string();
        EXPECT_EQ(SettingsFilePath(place), root / "home" / ".config" / "tessaro-update" / "Tessaro_Update.ini");
        place.home.clear();
        EXPECT_EQ(SettingsFilePath(place), fs::path()); // nowhere to keep it: this run only
    }
}

// Windows names the per-user folder's base itself (%APPDATA%); the XDG ones are not asked.
TEST_F(SettingsLocationTest, AppDataIsTheUsersFolderWhereSet)
{
    place.appData = root / "AppData" / "Roaming";
    place.xdgConfigHome = (root / "xdg").string();
    // Otherwise the place beside the executable would be chosen before any user folder.
    writable = false;
    EXPECT_EQ(SettingsFilePath(place), root / "AppData" / "Roaming" / "tessaro-update" / "Tessaro_Update.ini");
    EXPECT_EQ(DemoSettingsFilePath(place, ""),
              root / "AppData" / "Roaming" / "tessaro-update" / "demo" / "Tessaro_Update.ini");
}

TEST_F(SettingsLocationTest, DemoRunsKeepTheirOwnFile)
{
    // A given state directory is used as it is, without subfolders. The executable's directory is
    // writable here, yet demo runs do not use it.
    EXPECT_EQ(DemoSettingsFilePath(place, (root / "state").string()), root / "state" / "Tessaro_Update.ini");
    EXPECT_EQ(DemoSettingsFilePath(place, ""),
              root / "home" / ".config" / "tessaro-update" / "demo" / "Tessaro_Update.ini");
}

} // namespace
} // namespace tessaro
