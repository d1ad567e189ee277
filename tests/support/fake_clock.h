#pragma once
#include "common/clock.h"

#include <cstdint>
#include <vector>

namespace tessaro::test {

// Time that moves only when asked: every reading advances it by `tick` ms (so a
// busy loop reaches its limit), and every sleep is recorded and skipped.
class FakeClock final : public Clock {
public:
    std::int64_t NowMs() override
    {
        const auto t = now;
        now += tick;
        return t;
    }
    void SleepMs(std::uint32_t ms) override
    {
        sleeps.push_back(ms);
        now += ms;
    }

    std::int64_t now = 1000;
    std::int64_t tick = 1;
    std::vector<std::uint32_t> sleeps;
};

} // namespace tessaro::test
