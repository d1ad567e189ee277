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
// Blocks being written right now, one per device thread at most.
std::atomic<int> g_blocksInFlight{0};
thread_local bool t_inBlock = false;
std::atomic<bool> g_exitPending{false};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "the signal handler needs lock-free state");

using Handler = void (*)(int);

const int kSignals[] = {
    SIGINT,
#ifndef _WIN32
    SIGTERM,
    SIGHUP,
#endif
};
Handler g_previous[sizeof kSignals / sizeof kSignals[0]] = {};

[[noreturn]] void ExitNow()
{
    // Leave the cursor at the start of a fresh line behind a progress bar.
    const char newline = '\n';
    [[maybe_unused]] auto n = TESSARO_WRITE(2, &newline, 1);
    _exit(128 + g_firstSignal.load());
}

extern "C" void OnSignal(int signal)
{
    // Only async-signal-safe calls here: atomics, write and _exit.
    int none = 0;
    g_firstSignal.compare_exchange_strong(none, signal);
    if (g_caught.fetch_add(1) >= 1) {
        // Pending first: a thread that starts a block after this sees it and ends the program itself.
        g_exitPending = true;
        if (g_blocksInFlight.load() == 0)
            ExitNow();
    }
}

} // namespace

InterruptGuard::InterruptGuard()
{
    g_caught = 0;
    g_firstSignal = 0;
    g_blocksInFlight = 0;
    t_inBlock = false;
    g_exitPending = false;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
        g_previous[i] = std::signal(kSignals[i], OnSignal);
        if (g_previous[i] == SIG_ERR)
            g_previous[i] = SIG_DFL;
    }
}

InterruptGuard::~InterruptGuard()
{
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        std::signal(kSignals[i], g_previous[i]);
}

bool InterruptGuard::Requested()
{
    return g_caught.load() > 0;
}

int InterruptGuard::ExitCode()
{
    return 128 + g_firstSignal.load();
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
