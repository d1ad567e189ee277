// RunLoop's wait on Windows: MsgWaitForMultipleObjectsEx over a wake-up event and
// the watched handles, and the thread's window messages dispatched on every pass,
// so the windows of this thread (message-only ones too) run on the loop.
#include "common/run_loop.h"

#include "common/run_loop_parts.h"

#include <windows.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

namespace tessaro {

struct RunLoop::Platform {
    HANDLE wake = nullptr;
    std::function<bool(void*)> filter;
};

RunLoop::RunLoop() : platform_(std::make_unique<Platform>()), current_(*this)
{
    platform_->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!platform_->wake) {
        // Without its wake-up a loop would sleep through posted work: nothing can run.
        std::fprintf(stderr, "internal error: the event loop's wake-up event could not be made (%lu)\n",
                     GetLastError());
        std::abort();
    }
}

RunLoop::~RunLoop()
{
    CloseHandle(platform_->wake);
}

void RunLoop::SetMessageFilter(std::function<bool(void* msg)> filter)
{
    platform_->filter = std::move(filter);
}

void RunLoop::Wake()
{
    SetEvent(platform_->wake);
}

void RunLoop::Wait(Clock::time_point until, std::vector<std::shared_ptr<Waiter>>& ready)
{
    // One slot is the wake-up event's. A program watches a handful of handles; past
    // what one wait can take, the later watches wait until earlier ones go.
    std::vector<HANDLE> handles{platform_->wake};
    std::vector<std::shared_ptr<Waiter>> waited;
    for (const auto& w : waiters_)
        if (w->active && !w->running && handles.size() < MAXIMUM_WAIT_OBJECTS - 1) {
            handles.push_back(static_cast<HANDLE>(w->waitable));
            waited.push_back(w);
        }

    DWORD timeoutMs = INFINITE;
    if (until != Clock::time_point::max()) {
        const auto left = until - Clock::now();
        // Rounded up, so a timer is never woken for before it is due and waited on again at once.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeoutMs = ms <= 0 ? 0 : ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
    }
    // MWMO_INPUTAVAILABLE: messages already in the queue but seen by an earlier
    // PeekMessage end the wait too.
    const DWORD r = MsgWaitForMultipleObjectsEx(static_cast<DWORD>(handles.size()), handles.data(), timeoutMs,
                                                QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    const DWORD count = static_cast<DWORD>(handles.size());
    if (r >= WAIT_OBJECT_0 + 1 && r < WAIT_OBJECT_0 + count) {
        // The wait took the signal of the first ready handle; the others are asked
        // once each without waiting (which takes an auto-reset event's signal too).
        const DWORD first = r - WAIT_OBJECT_0;
        ready.push_back(waited[first - 1]);
        for (DWORD i = first + 1; i < count; ++i)
            if (WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0)
                ready.push_back(waited[i - 1]);
    }

    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            quitCode_ = static_cast<int>(msg.wParam);
            quit_ = true;
            break;
        }
        if (platform_->filter && platform_->filter(&msg))
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

} // namespace tessaro
