// The Win32 debug window and developer mode's look for the development
// environment, under Wine.
#include "build_config.h"
#include "diag/debug_window_win.h"
#include "diag/dev_packaging.h"
#include "diag/ide_window_finder.h"
#include "diag/log_line_store.h"
#include "wine_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tessaro {
namespace {

using Lines = std::vector<std::string>;
using test::StandInIde;

class WinDebug : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(debug.Create()); }
    TWinDebug debug;
};

TEST_F(WinDebug, HiddenAtItsDesignedBoundsUntilShown)
{
    EXPECT_FALSE(IsWindowVisible(debug.Handle()));
    RECT r;
    GetWindowRect(debug.Handle(), &r);
    const RECT& want = TWinDebug::kDesignedBounds;
    EXPECT_EQ(r.left, want.left);
    EXPECT_EQ(r.top, want.top);
    EXPECT_EQ(r.right - r.left, want.right - want.left);
    EXPECT_EQ(r.bottom - r.top, want.bottom - want.top);
    char caption[16] = {};
    GetWindowTextA(debug.Handle(), caption, sizeof caption);
    EXPECT_STREQ(caption, "Debug");

    // Lines appended while hidden are there when it is shown; its close box hides
    // it again and keeps them.
    debug.AddLine("Plain: 0");
    debug.Show();
    EXPECT_TRUE(IsWindowVisible(debug.Handle()));
    EXPECT_EQ(debug.ShownRows(), 1);
    SendMessageA(debug.Handle(), WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindowVisible(debug.Handle()));
    EXPECT_EQ(debug.Lines(), Lines({"Plain: 0"}));
}

TEST_F(WinDebug, ReportsNumbersAndAnsiTextAsOnTheOtherDesktop)
{
    std::vector<std::uint8_t> report(17);
    for (std::size_t i = 0; i < report.size(); ++i)
        report[i] = static_cast<std::uint8_t>(0x70 + i);
    debug.AddLine("Plain: 17");
    debug.HexDump(report.data(), static_cast<std::uint32_t>(report.size()));
    debug.AddNumber(0);
    debug.AddNumber(-5);
    debug.AddLine("Caf\xE9"); // Windows-1252
    debug.AddFileName("Update1A0.exe");
    const Lines want = {
        "Plain: 17",
        "0000:  70 71 72 73 74 75 76 77 78 79 7A 7B 7C 7D 7E 7F  pqrstuvwxyz{|}..",
        "0010:  80 .. .. .. .. .. .. .. .. .. .. .. .. .. .. ..  .",
        "0",
        "-5",
        "Caf\xE9",
        "Update1A0.exe",
    };
    EXPECT_EQ(debug.Lines(), want);
    debug.Flush();
    EXPECT_EQ(debug.ShownRows(), static_cast<int>(want.size()));
}

TEST_F(WinDebug, KeepsTheNewestLinesUnderANote)
{
    const struct {
        int max;
        int added;
        Lines want;
    } cases[] = {
        {3, 3, {"1", "2", "3"}},
        {4, 5, {"(1 earlier line dropped; the log keeps the last 4)", "2", "3", "4", "5"}},
        {3, 5, {"(2 earlier lines dropped; the log keeps the last 3)", "3", "4", "5"}},
    };
    for (const auto& c : cases) {
        debug.MemoDblClick();
        debug.SetMaxLines(c.max);
        for (int i = 1; i <= c.added; ++i)
            debug.AddNumber(i);
        EXPECT_EQ(debug.Lines(), c.want) << c.max << " kept of " << c.added;
        debug.Flush();
        EXPECT_EQ(debug.ShownRows(), static_cast<int>(c.want.size()));
    }
    EXPECT_EQ(DroppedLinesNote(2, 3), "(2 earlier lines dropped; the log keeps the last 3)");
}

TEST_F(WinDebug, DoubleClickClearsAndTheLogStartsAgain)
{
    debug.SetMaxLines(2);
    for (int i = 0; i < 5; ++i)
        debug.AddNumber(i);
    debug.Flush();
    SendMessageA(debug.Memo(), WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(10, 300));
    EXPECT_EQ(debug.Lines(), Lines{});
    EXPECT_EQ(debug.ShownRows(), 0);
    debug.AddLine("again");
    EXPECT_EQ(debug.Lines(), Lines({"again"})) << "no note after a clear";
}

TEST_F(WinDebug, DeveloperModeFindsTheEnvironmentByItsWindowClass)
{
    SystemIdeWindowFinder finder;
    EXPECT_FALSE(finder.IdeWindowPresent());
    EXPECT_FALSE(SystemIdeWindowFinder("TSomethingElse").IdeWindowPresent());

    namespace fs = std::filesystem;
    char exe[MAX_PATH] = {};
    ASSERT_GT(GetModuleFileNameA(nullptr, exe, MAX_PATH), 0u);
    const fs::path work = fs::temp_directory_path() / ("tessaro-winview-" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(work / "dist");
    const fs::path before = fs::current_path();
    fs::current_path(work);
    const std::vector<std::string> access = {TESSARO_ACCESS_CODE};
    bool shown = false;
    EXPECT_FALSE(RunDeveloperPackaging(access, exe, 0x01, 0x0A, finder, debug, [&] { shown = true; }));
    {
        StandInIde ide;
        ASSERT_NE(ide.window_, nullptr);
        EXPECT_TRUE(finder.IdeWindowPresent());
        EXPECT_TRUE(RunDeveloperPackaging(access, exe, 0x01, 0x0A, finder, debug, [&] { debug.Show(); }));
    }
    EXPECT_FALSE(finder.IdeWindowPresent()) << "the environment closed";
    const std::string packaged = PackagedFileName(exe, 0x01, 0x0A);
    EXPECT_EQ(packaged, "win_diag_tests1A0.exe");
    EXPECT_TRUE(IsWindowVisible(debug.Handle()));
    EXPECT_EQ(debug.Lines(), Lines({packaged}));
    EXPECT_EQ(fs::file_size(work / "dist" / packaged), fs::file_size(exe));
    fs::current_path(before);
    fs::remove_all(work);
    EXPECT_FALSE(shown);
}

} // namespace
} // namespace tessaro
