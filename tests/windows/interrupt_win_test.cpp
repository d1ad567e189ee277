// The console's stop requests in a program that writes: each case runs as a process
// of its own (the test program started again), as the command line would, and
// answers through its exit code.
#include "cli/interrupt.h"
#include "cli/interrupt_win.h"

#include "wine_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tessaro::cli {
namespace {

using namespace std::chrono_literals;

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool WaitForRequest()
{
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!InterruptGuard::Requested() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    return InterruptGuard::Requested();
}

// The probe: TESSARO_STOP_PROBE names what happens to it. Exit 1 when nothing
// stopped it, else the code the program ends with.
TEST(ConsoleStopProbe, Run)
{
    const std::string what = Env("TESSARO_STOP_PROBE");
    if (what.empty())
        GTEST_SKIP() << "only run as a probe process";
    // Started from pipes, as under CTest, the program has no console of its own to
    // get Ctrl-C from: it is given one.
    ::FreeConsole();
    if (!::AllocConsole())
        std::_Exit(3);
    auto guard = std::make_unique<InterruptGuard>();
    InterruptGuard::SetWriting(true);
    if (what == "unguarded") {
        guard.reset(); // nothing under way: the request ends the program at once
        ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        std::this_thread::sleep_for(5s);
        std::_Exit(1);
    }
    if (what == "ctrl-c") {
        if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0))
            std::_Exit(2);
    } else {
        // Wine's console sends neither Ctrl-Break nor a closing on request: the
        // handler is called as the system calls it, on a thread of its own.
        const DWORD event = what == "break" ? CTRL_BREAK_EVENT : CTRL_CLOSE_EVENT;
        std::thread([event] { detail::OnConsoleEvent(event); }).detach();
    }
    if (!WaitForRequest())
        std::_Exit(1);
    // The block under way ends whole: the program is still running to finish it.
    std::this_thread::sleep_for(50ms);
    InterruptGuard::SetWriting(false);
    std::_Exit(InterruptGuard::ExitCode());
}

DWORD RunProbe(const std::string& what)
{
    wchar_t self[MAX_PATH] = {};
    if (::GetModuleFileNameW(nullptr, self, MAX_PATH) == 0)
        return 997;
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=ConsoleStopProbe.Run";
    std::wstring value(what.begin(), what.end());
    ::SetEnvironmentVariableW(L"TESSARO_STOP_PROBE", value.c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // A group of its own: its Ctrl-C events reach it and no other program.
    const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NEW_PROCESS_GROUP,
                                          nullptr, nullptr, &si, &pi);
    ::SetEnvironmentVariableW(L"TESSARO_STOP_PROBE", nullptr);
    if (!started)
        return 1000 + ::GetLastError();
    return test::WaitForChild(pi, 20000);
}

TEST(ConsoleStop, StopsAsTheSignalsDo)
{
    const struct {
        const char* what;
        DWORD exitCode;
    } cases[] = {
        {"ctrl-c", 128 + SIGINT}, // the write stops at its block boundary, the program ends as after SIGINT
        {"break", 128 + SIGINT},
        {"close", 128 + SIGTERM},    // as after SIGTERM, once the block is written
        {"unguarded", 128 + SIGINT}, // no write under way: ends at once
    };
    for (const auto& c : cases)
        EXPECT_EQ(RunProbe(c.what), c.exitCode) << c.what;
}

} // namespace
} // namespace tessaro::cli
