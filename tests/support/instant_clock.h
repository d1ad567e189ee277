#pragma once
#include "common/clock.h"

#include <cstdint>

namespace tessaro::test {

// Time that moves only when asked, for code that runs on several threads: each
// thread has a time of its own, which every reading advances by 1 ms (so a busy
// loop reaches its limit) and every sleep by its length, returning at once. One
// thread's sleeps or stalls thus never use up another's time limits.
class InstantClock final : public Clock {
public:
    std::int64_t NowMs() override { return Now()++; }
    void SleepMs(std::uint32_t ms) override { Now() += ms; }

private:
    static std::int64_t& Now()
    {
        thread_local std::int64_t now = 1000;
        return now;
    }
};

} // namespace tessaro::test
