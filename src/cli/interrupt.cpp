#include "cli/interrupt.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <iterator>

#ifdef _WIN32
#include "cli/interrupt_win.h"

#include <io.h>
#include <stdlib.h>
#define TESSARO_WRITE _write
#else
#include <unistd.h>
#define TESSARO_WRITE write
#endif

namespace tessaro::cli {
namespace {

std::atomic<int> g_caught{0};
std::atomic<int> g_firstSignal{0};
// A guard exists: the program acts on signals itself.
std::atomic<bool> g_guarded{false};
// Devices being written right now, and blocks among them, one per device thread at most.
std::atomic<int> g_writing{0};
std::atomic<int> g_blocksInFlight{0};
thread_local bool t_inBlock = false;
thread_local bool t_writing = false;
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free state");

const int kSignals[] = {
    SIGINT,
#ifndef _WIN32
    SIGTERM,
    SIGHUP,
#endif
};

[[noreturn]] void ExitNow()
{
    // Leave the cursor at the start of a fresh line behind a progress bar.
    const char newline = '\n';
    [[maybe_unused]] auto n = TESSARO_WRITE(2, &newline, 1);
    _exit(128 + g_firstSignal.load());
}

extern "C" void OnSignal(int signal)
{
    // Only async-signal-safe calls here: atomics, write and _exit. The other
    // signals of the set are blocked while this runs, so the first one caught is
    // recorded before another can be.
    int none = 0;
    g_firstSignal.compare_exchange_strong(none, signal);
    g_caught.fetch_add(1);
    if (!g_guarded.load())
        ExitNow(); // nothing under way to stop or to report
    // Further signals change nothing: the writes already end at their next block
    // boundary (a block's exchanges are bounded by the device link's limits), and
    // ending the program now would leave their records open, read later as a crash.
}

void Install()
{
#ifdef _WIN32
    detail::InstallConsoleStop(OnSignal);
#else
    struct sigaction action {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals)
        sigaddset(&action.sa_mask, s);
    for (int s : kSignals)
        sigaction(s, &action, nullptr);
#endif
}

} // namespace

InterruptGuard::InterruptGuard()
{
    g_caught = 0;
    g_firstSignal = 0;
    g_writing = 0;
    g_blocksInFlight = 0;
    t_inBlock = false;
    t_writing = false;
    g_guarded = true;
    Install();
}

InterruptGuard::~InterruptGuard()
{
    g_guarded = false;
}

bool InterruptGuard::Requested()
{
    return g_caught.load() > 0;
}

int InterruptGuard::ExitCode()
{
    return 128 + g_firstSignal.load();
}

void InterruptGuard::SetWriting(bool writing)
{
    if (writing == t_writing)
        return;
    t_writing = writing;
    if (writing)
        g_writing.fetch_add(1);
    else
        g_writing.fetch_sub(1);
}

void InterruptGuard::SetInBlock(bool inBlock)
{
    // Each thread writes one device; only its own changes move the count.
    if (inBlock == t_inBlock)
        return;
    t_inBlock = inBlock;
    if (inBlock)
        g_blocksInFlight.fetch_add(1);
    else
        g_blocksInFlight.fetch_sub(1);
}

int InterruptGuard::Writing()
{
    return g_writing.load();
}

void IgnoreBrokenPipes()
{
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

} // namespace tessaro::cli
