#include "bench.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace tessaro::bench {
namespace {

double CpuClockMs(clockid_t id)
{
    timespec t{};
    clock_gettime(id, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

} // namespace

double WallMs()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double ProcessCpuMs() { return CpuClockMs(CLOCK_PROCESS_CPUTIME_ID); }
double ThreadCpuMs() { return CpuClockMs(CLOCK_THREAD_CPUTIME_ID); }

void Figure(const std::string& what, double value, const char* unit, const std::string& target, int met)
{
    std::printf("  %-46s %12.4f %-4s", what.c_str(), value, unit);
    if (!target.empty())
        std::printf("  (target %s: %s)", target.c_str(), met ? "met" : "MISSED");
    std::printf("\n");
    std::fflush(stdout);
}

void Note(const std::string& text)
{
    std::printf("  %s\n", text.c_str());
}

void QuietView::ProcessMessages()
{
    QCoreApplication::processEvents();
}

StallMeter::StallMeter()
{
    Restart();
    QObject::connect(&heartbeat_, &QTimer::timeout, [this] {
        const double now = WallMs();
        worstGap_ = std::max(worstGap_, now - lastBeat_);
        lastBeat_ = now;
    });
    heartbeat_.start(1);
}

void StallMeter::Restart()
{
    worstGap_ = 0;
    lastBeat_ = WallMs();
}

} // namespace tessaro::bench
