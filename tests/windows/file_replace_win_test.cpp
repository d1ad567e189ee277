// The file replacement on Windows: whole files only, nothing left behind, and a
// path in any script.
#include "common/file_replace.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <fstream>
#include <iterator>

namespace tessaro {
namespace {
namespace fs = std::filesystem;

// Gives each test an empty folder of its own, named by process id so that test programs running at
// once don't meet. SetUp clears the folder before making it, since a run that died never reached
// TearDown and its id can come round again. Tests write through the library, then check the bytes
// with Read and the whole listing with Entries, where a forgotten temporary would show up as an
// extra path.
struct FileReplaceWin : testing::Test {
    void SetUp() override
    {
        dir = fs::temp_directory_path() / (L"tessaro-replace-" + std::to_wstring(::GetCurrentProcessId()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    static std::string Read(const fs::path& p)
    {
        // Binary, because text mode on Windows reads "\r\n" as "\n" and the comparison with
        // "first\r\n" would fail.
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    // The order of a directory listing is unspecified; the tests compare with one path only, so it
    // doesn't matter.
    std::vector<fs::path> Entries() const { return {fs::directory_iterator(dir), fs::directory_iterator()}; }

    fs::path dir;
};

TEST_F(FileReplaceWin, WritesAndReplacesWholeFilesAndLeavesNoTemporary)
{
    const fs::path file = dir / u8"Zürich-設定.ini";
    std::string error;
    ASSERT_TRUE(ReplaceFileContents(file, "first\r\n", &error)) << error;
    EXPECT_EQ(Read(file), "first\r\n");
    const std::string big(200000, 'x');
    ASSERT_TRUE(ReplaceFileContents(file, big, &error)) << error;
    std::string bytes;
    ASSERT_TRUE(ReadRegularFile(file, bytes, error)) << error;
    EXPECT_EQ(bytes, big);
    EXPECT_EQ(Entries(), std::vector<fs::path>{file});
}

TEST_F(FileReplaceWin, RemovesTheTemporariesOfKilledWritersButNotOfLiveOnes)
{
    const fs::path file = dir / "settings.ini";
    const fs::path killed = dir / ".settings.ini.tmp-4242-0-1";
    const fs::path live = dir / ".settings.ini.tmp-4343-0-2";
    std::ofstream(killed) << "half";
    // Share mode 0 keeps others from opening or deleting the file while this handle is open. That
    // is all that tells the two temporaries apart: the stream that wrote the killed one is already
    // closed.
    HANDLE writing = ::CreateFileW(live.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(writing, INVALID_HANDLE_VALUE);
    std::string error;
    ASSERT_TRUE(ReplaceFileContents(file, "whole", &error)) << error;
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_TRUE(fs::exists(live));
    ::CloseHandle(writing);
    EXPECT_EQ(Read(file), "whole");
}

TEST_F(FileReplaceWin, WhatIsNoFileIsLeftAloneWithAReason)
{
    const fs::path folder = dir / "a folder";
    fs::create_directory(folder);
    std::string error, bytes;
    EXPECT_FALSE(ReplaceFileContents(folder, "x", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(fs::is_directory(folder));
    // Cleared before each call, so that a text found afterwards comes from that call and not from
    // the one before.
    error.clear();
    EXPECT_FALSE(ReadRegularFile(folder, bytes, error));
    EXPECT_FALSE(error.empty());
    error.clear();
    EXPECT_FALSE(ReadRegularFile(dir / "missing", bytes, error));
    EXPECT_FALSE(error.empty());

    // Into a folder that is not there: a reason, and nothing made.
    error.clear();
    EXPECT_FALSE(ReplaceFileContents(dir / "missing" / "f.ini", "x", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(Entries(), std::vector<fs::path>{folder});
}

TEST_F(FileReplaceWin, CreatesFoldersAndNamesTheOneItCannotMake)
{
    std::string error;
    const fs::path nested = dir / u8"ä" / "b" / "c";
    ASSERT_TRUE(CreateDirectories(nested, error)) << error;
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_TRUE(CreateDirectories(nested, error)) << "an existing folder is fine";

    // A plain file where a parent folder is needed makes the next call fail.
    std::ofstream(dir / "file") << "x";
    EXPECT_FALSE(CreateDirectories(dir / "file" / "sub", error));
    EXPECT_NE(error.find("Cannot create folder"), std::string::npos) << error;
    EXPECT_NE(error.find("sub"), std::string::npos) << error;
}

} // namespace
} // namespace tessaro
