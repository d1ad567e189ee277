// tessaro-update.exe as the operator starts it, under Wine on a virtual X display:
// its settings file beside it, byte for byte, the placement back at the next start,
// the error box of the settings storage, and developer mode.
#include "build_config.h"
#include "wine_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr wchar_t kMainClass[] = L"TTessaroMain";
constexpr wchar_t kDebugClass[] = L"TTessaroDebug";
constexpr wchar_t kMessageBoxClass[] = L"#32770";

std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Found {
    DWORD pid;
    const wchar_t* cls;
    HWND window = nullptr;
};

BOOL CALLBACK Match(HWND window, LPARAM param)
{
    auto& f = *reinterpret_cast<Found*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    wchar_t cls[64] = {};
    GetClassNameW(window, cls, 64);
    if (pid == f.pid && std::wstring(cls) == f.cls) {
        f.window = window;
        return FALSE;
    }
    return TRUE;
}

// The program, started from a copy in a folder of its own.
class Program {
public:
    explicit Program(const fs::path& exe, const std::wstring& args = L"", const fs::path& cwd = {})
    {
        std::wstring command = L"\"" + exe.wstring() + L"\" " + args;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        const std::wstring dir = (cwd.empty() ? exe.parent_path() : cwd).wstring();
        started_ = CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &si,
                                  &info_) != FALSE;
    }
    ~Program()
    {
        if (started_ && WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT)
            TerminateProcess(info_.hProcess, 99);
        if (started_) {
            CloseHandle(info_.hThread);
            CloseHandle(info_.hProcess);
        }
    }
    bool Started() const { return started_; }

    // A top-level window of the program's of class `cls`; shown, unless `hiddenToo`.
    HWND Window(const wchar_t* cls, std::chrono::milliseconds wait = 20s, bool hiddenToo = false) const
    {
        const auto end = std::chrono::steady_clock::now() + wait;
        do {
            Found f{info_.dwProcessId, cls};
            EnumWindows(Match, reinterpret_cast<LPARAM>(&f));
            if (f.window != nullptr && (hiddenToo || IsWindowVisible(f.window)))
                return f.window;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < end);
        return nullptr;
    }
    // Its exit code, once it has ended (within 20 s); 9999 if it has not.
    DWORD Ended() const
    {
        DWORD code = 9999;
        if (WaitForSingleObject(info_.hProcess, 20000) == WAIT_OBJECT_0)
            GetExitCodeProcess(info_.hProcess, &code);
        return code;
    }
    // The close box, then the end.
    DWORD Close(HWND main) const
    {
        PostMessageW(main, WM_CLOSE, 0, 0);
        return Ended();
    }

private:
    PROCESS_INFORMATION info_{};
    bool started_ = false;
};

class WinProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("tessaro-program-" + std::to_string(GetCurrentProcessId()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        std::string built = std::getenv("TESSARO_TEST_PROGRAM") ? std::getenv("TESSARO_TEST_PROGRAM") : "";
        ASSERT_FALSE(built.empty()) << "TESSARO_TEST_PROGRAM names the built tessaro-update.exe";
        for (char& c : built)
            c = c == '/' ? '\\' : c;
        exe = dir / "tessaro-update.exe";
        fs::copy_file("Z:" + built, exe);
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    fs::path dir;
    fs::path exe;
};

RECT Frame(HWND window)
{
    RECT r{};
    GetWindowRect(window, &r);
    return r;
}

TEST_F(WinProgram, SettingsBesideItAndThePlacementBackAtTheNextStart)
{
    RECT moved{};
    {
        Program first(exe);
        ASSERT_TRUE(first.Started());
        HWND main = first.Window(kMainClass);
        ASSERT_NE(main, nullptr);
        SetWindowPos(main, nullptr, 140, 90, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        moved = Frame(main);
        ASSERT_EQ(moved.left, 140);
        EXPECT_EQ(first.Close(main), 0u);
    }
    const std::string place = std::to_string(moved.left) + ',' + std::to_string(moved.top) + ',' +
                              std::to_string(moved.right) + ',' + std::to_string(moved.bottom);
    // As the Linux build writes it: a blank line closes each section.
    const auto file = [&place](int showCmd, const std::string& minMax) {
        return "[Main]\r\nFormVersion=0\r\nShowCmd=" + std::to_string(showCmd) +
               "\r\nFlags=0\r\nPixelsPerInch=96\r\n"
               "MinMaxPos(1024x768)=" +
               minMax + "\r\nMinMaxPos=" + minMax +
               "\r\n"
               "NormPos(1024x768)=" +
               place + "\r\nNormPos=" + place +
               "\r\n\r\n"
               "[CONFIG]\r\nDEVICE=\r\n\r\n";
    };
    EXPECT_EQ(ReadFile(dir / "Tessaro_Update.ini"), file(1, "-1,-1,-1,-1"));

    {
        Program second(exe);
        HWND main = second.Window(kMainClass);
        ASSERT_NE(main, nullptr);
        const RECT back = Frame(main);
        EXPECT_EQ(back.left, moved.left);
        EXPECT_EQ(back.top, moved.top);
        // Left minimised: its normal frame is what is kept, with where its icon went.
        ShowWindow(main, SW_MINIMIZE);
        EXPECT_EQ(second.Close(main), 0u);
    }
    // Wine tells another process no placement of a window but its frame: the icon's
    // place is read back from the file itself.
    const std::string stored = ReadFile(dir / "Tessaro_Update.ini");
    const std::size_t at = stored.find("MinMaxPos=") + std::strlen("MinMaxPos=");
    const std::string minMax = stored.substr(at, stored.find('\r', at) - at);
    int iconX = 0, iconY = 0, used = 0;
    EXPECT_TRUE(std::sscanf(minMax.c_str(), "%d,%d,-1,-1%n", &iconX, &iconY, &used) == 2 &&
                used == static_cast<int>(minMax.size()))
        << minMax;
    EXPECT_EQ(stored, file(2, minMax));

    Program third(exe);
    HWND main = third.Window(kMainClass);
    ASSERT_NE(main, nullptr);
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(IsIconic(main)) << "it opens minimised, as it was left";
    ShowWindow(main, SW_RESTORE);
    std::this_thread::sleep_for(200ms);
    const RECT restored = Frame(main);
    EXPECT_EQ(restored.left, moved.left);
    EXPECT_EQ(restored.top, moved.top);
    EXPECT_EQ(third.Close(main), 0u);
}

// A settings file that cannot be read (here a folder in its place) is told in the
// standard error box, titled with the application's name; the window still opens.
TEST_F(WinProgram, SettingsErrorsInTheStandardErrorBox)
{
    fs::create_directories(dir / "Tessaro_Update.ini");
    Program program(exe);
    HWND box = program.Window(kMessageBoxClass);
    ASSERT_NE(box, nullptr);
    wchar_t title[64] = {};
    GetWindowTextW(box, title, 64);
    EXPECT_STREQ(title, L"tessaro-update");
    EXPECT_NE(FindWindowExW(box, nullptr, L"Static", nullptr), nullptr);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    HWND main = program.Window(kMainClass);
    ASSERT_NE(main, nullptr);
    PostMessageW(main, WM_CLOSE, 0, 0);
    // What could not be read is not written over either: any box on the way is answered.
    for (HWND again; (again = program.Window(kMessageBoxClass, 2s)) != nullptr;)
        PostMessageW(again, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(program.Ended(), 0u);
    EXPECT_TRUE(fs::is_directory(dir / "Tessaro_Update.ini"));
}

BOOL CALLBACK FindCombo(HWND child, LPARAM found)
{
    wchar_t cls[32] = {};
    GetClassNameW(child, cls, 32);
    if (std::wstring(cls) != L"ComboBox")
        return TRUE;
    *reinterpret_cast<HWND*>(found) = child;
    return FALSE;
}

// TESSARO_DEMO=1 offers the simulated devices, whose settings stay in the demo's state folder.
TEST_F(WinProgram, DemoModeListsTheSimulatedDevices)
{
    const fs::path state = dir / "demo";
    SetEnvironmentVariableW(L"TESSARO_DEMO", L"1");
    SetEnvironmentVariableW(L"TESSARO_DEMO_STATE", state.wstring().c_str());
    Program program(exe);
    SetEnvironmentVariableW(L"TESSARO_DEMO", nullptr);
    SetEnvironmentVariableW(L"TESSARO_DEMO_STATE", nullptr);
    HWND main = program.Window(kMainClass);
    ASSERT_NE(main, nullptr);
    HWND combo = nullptr;
    EnumChildWindows(main, FindCombo, reinterpret_cast<LPARAM>(&combo));
    ASSERT_NE(combo, nullptr);
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (SendMessageW(combo, CB_GETCOUNT, 0, 0) < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_GE(SendMessageW(combo, CB_GETCOUNT, 0, 0), 2);
    EXPECT_EQ(program.Close(main), 0u);
    EXPECT_TRUE(fs::exists(state / "Tessaro_Update.ini"));
    EXPECT_FALSE(fs::exists(dir / "Tessaro_Update.ini"));
}

TEST_F(WinProgram, DeveloperModeWithTheAccessCodeWhileTheEnvironmentRuns)
{
    const struct {
        const char* name;
        std::wstring args;
        bool environment;
        bool applies;
    } cases[] = {
        {"code and environment", L"" TESSARO_ACCESS_CODE, true, true},
        {"code alone", L"" TESSARO_ACCESS_CODE, false, false},
        {"another argument", L"1234567", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path work = dir / "work";
        fs::remove_all(work);
        fs::create_directories(work / "dist");
        std::optional<tessaro::test::StandInIde> environment;
        if (c.environment) {
            environment.emplace();
            ASSERT_NE(environment->window_, nullptr);
        }
        Program program(exe, c.args, work);
        HWND main = program.Window(kMainClass);
        ASSERT_NE(main, nullptr);
        // Developer mode runs as the window is first shown.
        HWND debug = program.Window(kDebugClass, c.applies ? 10s : 1s);
        EXPECT_EQ(debug != nullptr, c.applies) << "the debug window is shown";
        std::vector<fs::path> copies;
        for (const auto& entry : fs::directory_iterator(work / "dist"))
            copies.push_back(entry.path());
        ASSERT_EQ(copies.size(), c.applies ? 1u : 0u);
        if (c.applies) {
            const std::string name = copies[0].filename().string();
            EXPECT_EQ(name.rfind("tessaro-update", 0), 0u) << name;
            EXPECT_EQ(name.size(), std::string("tessaro-update1A0.exe").size()) << name;
            EXPECT_EQ(ReadFile(copies[0]), ReadFile(exe)) << "the copy is the program";
        }
        EXPECT_EQ(program.Close(main), 0u);
    }
}

} // namespace
