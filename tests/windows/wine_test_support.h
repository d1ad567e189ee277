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

} // namespace tessaro::test
