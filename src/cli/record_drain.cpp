/*
 * Ends a recording run: destroys the recorder while a stop signal exits the process with the run's
 * code.
 */
#include "cli/record_drain.h"

#include <atomic>
#include <csignal>

#include <unistd.h>

namespace tessaro::cli {
namespace {

std::atomic<int> g_exitCode{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs lock-free state");

extern "C" void ExitWithRunCode(int)
{
    // _exit is async-signal-safe, unlike exit, which runs atexit handlers.
    _exit(g_exitCode.load());
}

} // namespace

void FinishRecords(std::unique_ptr<records::StoreRecorder>& recorder, int exitCode)
{
    if (!recorder)
        return;
    // Stored before the handlers are installed, so a signal arriving in between cannot exit with
    // the initial 0.
    g_exitCode = exitCode;
#ifndef _WIN32
    struct sigaction action {};
    action.sa_handler = ExitWithRunCode;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
#else
    for (int signal : {SIGINT, SIGTERM})
        std::signal(signal, ExitWithRunCode);
#endif
    recorder.reset();
}

} // namespace tessaro::cli
