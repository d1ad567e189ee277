#pragma once
// The core's own event loop, for the programs that run no toolkit: poll() over the
// watched descriptors on POSIX, MsgWaitForMultipleObjectsEx over the watched handles
// on Windows, where it also dispatches the thread's window messages so a window and
// its message-only windows run on it.
#include "common/event_loop.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace tessaro {

// Made on the thread that runs it, and current there while it lives.
class RunLoop final : public EventLoop {
public:
    RunLoop();
    ~RunLoop() override;
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    void Post(std::function<void()> fn) override;
    std::unique_ptr<LoopRegistration> StartTimer(std::chrono::milliseconds delay, bool repeat,
                                                 std::function<void()> fn) override;
    std::unique_ptr<LoopRegistration> Watch(NativeWaitable waitable, std::function<void()> fn) override;
    bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) override;

    // For a program's main: runs passes until Quit. Returns the code given to Quit.
    int Run();
    // Any thread. Makes Run return after the current pass (at once where it has not
    // begun yet); a WM_QUIT message does the same on Windows. RunUntil ends by its own rule.
    void Quit(int code = 0);

#if defined(_WIN32)
    // Sees each window message the loop takes (a `MSG*`) before it is dispatched;
    // true: the message was used and is not dispatched (a window's keyboard
    // navigation). Loop thread only; empty: every message is dispatched.
    void SetMessageFilter(std::function<bool(void* msg)> filter);
#endif

    // Its bookkeeping, shared with the platform files (run_loop_parts.h).
    struct Timer;
    struct Waiter;

private:
    using Clock = std::chrono::steady_clock;
    // One pass: waits until something is due, a watch is ready, a function was posted
    // or `deadline` comes, then runs what is due, the ready watches and one function.
    void Pass(Clock::time_point deadline);
    // The platform's wait: blocks at most until `until`, and tells which watches are
    // ready (on Windows it also dispatches the thread's messages).
    void Wait(Clock::time_point until, std::vector<std::shared_ptr<Waiter>>& ready);
    void Wake(); // any thread: ends the platform's wait
    void RunDueTimers();
    bool RunOnePosted();

    struct Platform;
    std::unique_ptr<Platform> platform_;

    std::mutex mutex_; // the posted queue, from any thread
    std::deque<std::function<void()>> posted_;

    // Loop thread only. Entries leave these lists when their registration goes,
    // and carry a flag a pass checks before each call, so none is called after.
    std::vector<std::shared_ptr<Timer>> timers_;
    std::vector<std::shared_ptr<Waiter>> waiters_;

    std::atomic<bool> quit_{false};
    std::atomic<int> quitCode_{0};
    CurrentLoopScope current_;
};

} // namespace tessaro
