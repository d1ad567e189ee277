#include "app/settings/ini_file.h"
#include "common/file_replace.h"
#include "settings_test_util.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessaro {
namespace {

using test::ReadBytes;
using test::WriteBytes;
namespace fs = std::filesystem;

std::vector<std::string> Names(const fs::path& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A process id that no process has now: a child that has ended and been reaped.
pid_t GonePid()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

class FileReplaceTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    fs::path root = dir.path().toStdString();
    fs::path path = root / "Tessaro_Update.ini";
};

// Writers killed with SIGKILL in the middle of a large save leave no file behind, or the
// next save removes what they left: the folder never fills up with half-written copies.
TEST_F(FileReplaceTest, WritersKilledMidWriteLeaveNothingThatStays)
{
    const std::string big(16 << 20, 'x');
    const std::string small = "[CONFIG]\r\nDEVICE=A\r\n";
    ASSERT_TRUE(ReplaceFileContents(path, small));
    for (int round = 0; round < 12; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            for (;;)
                (void)ReplaceFileContents(path, big);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + 3 * round));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        const auto size = fs::file_size(path);
        EXPECT_TRUE(size == small.size() || size == big.size()) << "never half a file: " << size;
    }
    ASSERT_TRUE(ReplaceFileContents(path, small));
    EXPECT_EQ(Names(root), std::vector<std::string>{"Tessaro_Update.ini"});
    EXPECT_EQ(ReadBytes(path), small);
}

// Where the file system has no unnamed files, a killed writer's named copy stays until
// the next save of the same file removes it. A copy of a writer that still runs, and
// any other file, are left alone.
TEST_F(FileReplaceTest, TheNextSaveRemovesCopiesOfWritersThatHaveGone)
{
    const std::string gone = ".Tessaro_Update.ini.tmp-" + std::to_string(GonePid()) + "-0-123";
    const std::string running = ".Tessaro_Update.ini.tmp-" + std::to_string(::getppid()) + "-0-456";
    const std::string other = ".other.ini.tmp-" + std::to_string(GonePid()) + "-0-1";
    const std::string odd = ".Tessaro_Update.ini.tmp-notapid";
    for (const auto& name : {gone, running, other, odd})
        WriteBytes(root / name, "left");
    ASSERT_TRUE(ReplaceFileContents(path, "new"));
    std::vector<std::string> expected{odd, other, running, "Tessaro_Update.ini"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(root), expected);
}

// sudo -E keeps the user's HOME: folders and the file that root creates there go to
// the owner of the nearest folder that existed, so the user can still save into them.
TEST_F(FileReplaceTest, RootCreatesFoldersAndFileForTheOwnerOfTheHome)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files away";
    const uid_t user = 65534;
    const gid_t group = 65533;
    const fs::path home = root / "home";
    fs::create_directory(home);
    ASSERT_EQ(::chown(home.c_str(), user, group), 0);
    const fs::path file = home / ".config" / "tessaro-update" / "Tessaro_Update.ini";
    {
        std::vector<std::string> errors;
        IniFile ini;
        ini.SetErrorHook([&](const std::string& m) { errors.push_back(m); });
        ini.SetFileName(file);
        ASSERT_TRUE(ini.WriteString("CONFIG\\DEVICE", "A"));
        EXPECT_TRUE(errors.empty());
    }
    for (const fs::path& p : {home / ".config", home / ".config" / "tessaro-update", file}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, user) << p;
        EXPECT_EQ(st.st_gid, group) << p;
    }

    // Root's own tree stays root's.
    std::string error;
    const fs::path own = root / "own" / "deeper";
    ASSERT_TRUE(CreateDirectories(own, error)) << error;
    ASSERT_TRUE(ReplaceFileContents(own / "f.ini", "x"));
    for (const fs::path& p : {root / "own", own, own / "f.ini"}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
        EXPECT_EQ(st.st_uid, 0u) << p;
    }
}

TEST_F(FileReplaceTest, CreateDirectoriesSaysWhichFolderCannotBeMade)
{
    WriteBytes(root / "file", "");
    std::string error;
    EXPECT_FALSE(CreateDirectories(root / "file" / "sub", error));
    EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
    EXPECT_TRUE(CreateDirectories(root / "a" / "b" / "", error)) << error;
    EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
    EXPECT_TRUE(CreateDirectories(root / "a" / "b", error)) << error; // already there
}

} // namespace
} // namespace tessaro
