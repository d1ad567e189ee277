/*
 * Implements the clock on the standard monotonic clock, whose readings only mean something as
 * differences, and shares one instance created on first use.
 */
#include "clock.h"

#include <thread>

namespace tessaro {

std::int64_t SteadyClock::NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SteadyClock::SleepMs(std::uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Clock& RealClock()
{
    static SteadyClock clock;
    return clock;
}

} // namespace tessaro
