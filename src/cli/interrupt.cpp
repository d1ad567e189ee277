#include "cli/interrupt.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <iterator>
#include <thread>

#ifdef _WIN32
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
std::atomic<bool> g_exitPending{false};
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
    const int before = g_caught.fetch_add(1);
    if (!g_guarded.load())
        ExitNow(); // nothing under way to stop or to report
    // A second signal abandons a write under way; with none under way it has
    // nothing to cut short, and the runs already stopping report as they end.
    if (before >= 1 && g_writing.load() > 0) {
        // Pending first: a thread that starts a block after this sees it and ends the program itself.
        g_exitPending = true;
        if (g_blocksInFlight.load() == 0)
            ExitNow();
    }
}

void Install()
{
#ifdef _WIN32
    for (int s : kSignals)
        std::signal(s, OnSignal);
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
    g_exitPending = false;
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
    if (inBlock != t_inBlock) {
        t_inBlock = inBlock;
        if (inBlock)
            g_blocksInFlight.fetch_add(1);
        else
            g_blocksInFlight.fetch_sub(1);
    }
    if (!g_exitPending.load())
        return;
    if (g_blocksInFlight.load() == 0)
        ExitNow();
    if (inBlock) {
        // A second signal came as this block was about to start: it is not begun,
        // and the program ends once the other devices' blocks are done.
        t_inBlock = false;
        if (g_blocksInFlight.fetch_sub(1) == 1)
            ExitNow();
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void IgnoreBrokenPipes()
{
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

} // namespace tessaro::cli
