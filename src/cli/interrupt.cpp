#include "cli/interrupt.h"

#include "cli/exit_codes.h"

#include <atomic>
#include <csignal>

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

std::atomic<int> g_interrupts{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free counter");

using Handler = void (*)(int);
Handler g_previous = SIG_DFL;

extern "C" void OnInterrupt(int)
{
    // Only async-signal-safe calls here: a counter, write and _exit.
    if (g_interrupts.fetch_add(1) >= 1) {
        // Leave the cursor at the start of a fresh line behind a progress bar.
        const char newline = '\n';
        [[maybe_unused]] auto n = TESSARO_WRITE(2, &newline, 1);
        _exit(kExitInterrupted);
    }
}

} // namespace

InterruptGuard::InterruptGuard()
{
    g_interrupts = 0;
    g_previous = std::signal(SIGINT, OnInterrupt);
    if (g_previous == SIG_ERR)
        g_previous = SIG_DFL;
}

InterruptGuard::~InterruptGuard()
{
    std::signal(SIGINT, g_previous);
}

bool InterruptGuard::Requested()
{
    return g_interrupts.load() > 0;
}

} // namespace tessaro::cli
