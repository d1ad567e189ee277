#pragma once
// Pumping the current event loop through the core's interface, whatever loop runs it.
#include "common/event_loop.h"

#include <chrono>
#include <functional>

namespace tessaro::test {

// Runs the loop until `done` holds or `timeout` passes. A short ticking timer keeps
// passes coming, so a condition another thread makes true without posting is seen.
inline bool PumpLoopUntil(const std::function<bool()>& done,
                          std::chrono::milliseconds timeout = std::chrono::seconds(5))
{
    EventLoop& loop = CurrentLoop();
    const auto tick = loop.StartTimer(std::chrono::milliseconds(2), true, [] {});
    return loop.RunUntil(done, timeout);
}

// Lets what is queued now run, and what that queues in turn, `rounds` deep: each
// round runs until a function posted behind everything queued has run.
inline void PumpLoopRounds(int rounds = 5)
{
    EventLoop& loop = CurrentLoop();
    for (int i = 0; i < rounds; ++i) {
        bool reached = false;
        loop.Post([&reached] { reached = true; });
        loop.RunUntil([&reached] { return reached; }, std::chrono::seconds(5));
    }
}

} // namespace tessaro::test
