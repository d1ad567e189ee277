#pragma once
// What the Windows tests under Wine share: the environment the test was started
// with, the build machine's files, and a stand-in for the development environment.
#include "build_config.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tessaro::test {

inline std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A file of the build machine, through the drive Wine maps to its root.
inline std::vector<std::uint8_t> ReadHostFile(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    std::ifstream in("Z:" + path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What Wine's device services said they served (TESSARO_WINE_TRACE), for the
// message of a test whose unit never came.
inline std::string ServiceTrace()
{
    const std::string path = Env("TESSARO_WINE_TRACE");
    if (path.empty())
        return {};
    const auto bytes = ReadHostFile(path);
    return bytes.empty() ? "\nno device service served a unit"
                         : "\nthe device services:\n" + std::string(bytes.begin(), bytes.end());
}

// A top-level window of the development environment's class, any title.
class StandInIde {
public:
    StandInIde()
    {
        WNDCLASSA wc{};
        wc.lpfnWndProc = DefWindowProcA;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.lpszClassName = TESSARO_IDE_WINDOW_CLASS;
        RegisterClassA(&wc);
        window_ = CreateWindowExA(0, TESSARO_IDE_WINDOW_CLASS, "some project", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                  nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    }
    ~StandInIde() { DestroyWindow(window_); }
    StandInIde(const StandInIde&) = delete;
    StandInIde& operator=(const StandInIde&) = delete;
    HWND window_ = nullptr;
};

// Waits up to `timeoutMs` for a started child, ends it if it overstays (exit 998),
// closes its handles and gives its exit code (999 when none could be read).
inline DWORD WaitForChild(PROCESS_INFORMATION& pi, DWORD timeoutMs)
{
    DWORD code = 999;
    if (::WaitForSingleObject(pi.hProcess, timeoutMs) == WAIT_OBJECT_0)
        ::GetExitCodeProcess(pi.hProcess, &code);
    else
        ::TerminateProcess(pi.hProcess, 998);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return code;
}

} // namespace tessaro::test
