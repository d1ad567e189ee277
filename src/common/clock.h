#pragma once
#include <chrono>
#include <cstdint>

namespace tessaro {

// Time source for everything that polls or waits on the device. Tests inject a
// fake one so that waits cost nothing and their exact sequence can be checked.
class Clock {
public:
    virtual ~Clock() = default;
    // Milliseconds on a monotonic scale.
    virtual std::int64_t NowMs() = 0;
    // A plain blocking sleep on the calling thread.
    virtual void SleepMs(std::uint32_t ms) = 0;
};

class SteadyClock final : public Clock {
public:
    std::int64_t NowMs() override;
    void SleepMs(std::uint32_t ms) override;
};

// The clock the shipped programs use.
Clock& RealClock();

} // namespace tessaro
