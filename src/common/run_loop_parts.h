#pragma once
// What the platform files of RunLoop share with its common part.
#include "common/run_loop.h"

namespace tessaro {

struct RunLoop::Timer {
    std::chrono::steady_clock::time_point due;
    std::chrono::steady_clock::duration interval;
    bool repeat = false;
    std::function<void()> fn;
    bool active = true;   // false once its registration went, or a single shot fired
    bool running = false; // inside its function: a nested pass does not call it again
};

struct RunLoop::Waiter {
    NativeWaitable waitable;
    std::function<void()> fn;
    bool active = true;
    bool running = false; // inside its function: a nested pass neither waits on it nor calls it
};

} // namespace tessaro
