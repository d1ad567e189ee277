#include "cli/interrupt.h"

#include <atomic>
#include <csignal>
#include <cstddef>
#include <iterator>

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
std::atomic<bool> g_inBlock{false};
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
        if (g_inBlock.load())
            g_exitPending = true;
        else
            ExitNow();
    }
}

} // namespace

InterruptGuard::InterruptGuard()
{
    g_caught = 0;
    g_firstSignal = 0;
    g_inBlock = false;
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
    g_inBlock = inBlock;
    if (!inBlock && g_exitPending.load())
        ExitNow();
}

void IgnoreBrokenPipes()
{
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
#endif
}

} // namespace tessaro::cli
