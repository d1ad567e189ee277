#include "clock.h"

#include <thread>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace tessaro {

namespace {

// The kernel may let a sleep run on by the thread's timer slack (50 us by default)
// to batch wake-ups; an update asks for some forty sleeps in a row, so each
// sleeping thread asks once for wake-ups as close to the asked time as it can.
void KeepSleepsTight()
{
#ifdef __linux__
    thread_local bool tight = false;
    if (!tight) {
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        tight = true;
    }
#endif
}

} // namespace

std::int64_t SteadyClock::NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void SteadyClock::SleepMs(std::uint32_t ms)
{
    KeepSleepsTight();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

Clock& RealClock()
{
    static SteadyClock clock;
    return clock;
}

} // namespace tessaro
