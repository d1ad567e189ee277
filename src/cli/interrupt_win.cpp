/*
 * Hands console events to one stop handler, held in an atomic because the system runs
 * ConsoleHandler on a thread of its own.
 */
#include "cli/interrupt_win.h"

#include <windows.h>

#include <atomic>
#include <csignal>

namespace tessaro::cli::detail {
namespace {

std::atomic<StopHandler> g_onStop{nullptr};

BOOL WINAPI ConsoleHandler(DWORD event)
{
    return OnConsoleEvent(event) ? TRUE : FALSE;
}

} // namespace

bool OnConsoleEvent(unsigned long event)
{
    // Loaded once, so the null test and the call see the same pointer.
    const StopHandler onStop = g_onStop.load();
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (onStop)
            onStop(SIGINT);
        return true;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        if (onStop)
            onStop(SIGTERM);
        for (;;)
            ::Sleep(INFINITE);
    default: return false;
    }
}

void InstallConsoleStop(StopHandler onStop)
{
    // Stored before the registration, so the first event already finds it. Later calls only
    // replace the pointer.
    g_onStop = onStop;
    static std::atomic<bool> installed{false};
    if (installed.exchange(true))
        return;
    // A process started in a group of its own inherits Ctrl-C ignored.
    ::SetConsoleCtrlHandler(nullptr, FALSE);
    ::SetConsoleCtrlHandler(ConsoleHandler, TRUE);
}

} // namespace tessaro::cli::detail
