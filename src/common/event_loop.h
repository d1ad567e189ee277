#pragma once
// The event loop of the thread that owns the device registry, as the core sees it.
// The core never names a toolkit: the Linux window runs it on Qt's loop, the command
// line and the Windows programs on the loop of their own (RunLoop). Each thread that
// runs a loop makes it current, and the core's objects take the current one when
// they are made, as Qt objects take their thread.
#include <chrono>
#include <functional>
#include <memory>

namespace tessaro {

#ifdef _WIN32
using NativeWaitable = void*; // a HANDLE the loop waits on (event, waitable timer, ...)
#else
using NativeWaitable = int; // a descriptor the loop polls for reading
#endif

// A timer or a watch; destroying it (on the loop's thread) stops it for good, and
// its function is never called after that.
class LoopRegistration {
public:
    virtual ~LoopRegistration() = default;
};

class EventLoop {
public:
    virtual ~EventLoop() = default;

    // Any thread. Runs `fn` on the loop's thread on a later pass, after every function
    // posted to this loop before it; one per pass, so a function that runs the loop
    // lets the later ones run. A function still queued when the loop goes is dropped.
    virtual void Post(std::function<void()> fn) = 0;

    // Loop thread. Calls `fn` once after `delay` (zero: on the next pass), or every
    // `delay` when `repeat` is set, until the registration goes.
    virtual std::unique_ptr<LoopRegistration> StartTimer(std::chrono::milliseconds delay, bool repeat,
                                                         std::function<void()> fn) = 0;

    // Loop thread. Calls `fn` on a pass where `waitable` is readable (signalled on
    // Windows), until the registration goes. The caller keeps the waitable open.
    virtual std::unique_ptr<LoopRegistration> Watch(NativeWaitable waitable, std::function<void()> fn) = 0;

    // Loop thread. Runs passes until `done()` holds or `timeout` has passed, and
    // tells whether it holds. May nest. `done` is asked after every pass.
    virtual bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) = 0;

    // The loop current on the calling thread, or null where none was made current.
    static EventLoop* Current();

protected:
    // A loop makes itself current on its thread for its lifetime (see CurrentLoopScope).
    static void SetCurrent(EventLoop* loop);
    friend class CurrentLoopScope;
};

// Makes a loop current on this thread while it lives, and the previous one again after.
class CurrentLoopScope {
public:
    explicit CurrentLoopScope(EventLoop& loop);
    ~CurrentLoopScope();
    CurrentLoopScope(const CurrentLoopScope&) = delete;
    CurrentLoopScope& operator=(const CurrentLoopScope&) = delete;

private:
    EventLoop* previous_;
};

// The current loop; the program's start makes one current before anything of the
// core is made, so a missing one is a programming fault and aborts.
EventLoop& CurrentLoop();

} // namespace tessaro
