/*
 * Supplies what the benchmark sections share: clocks, readings from /proc, printed figures and a
 * heartbeat that detects stalls. Sections take a clock before and after some work and hand the
 * difference to Figure, often through Median. The stall meter and the idle measurement depend on a
 * running Qt event loop, since timers drive both.
 */
#include "bench.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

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
    // A steady clock is immune to changes of the system time; its epoch is arbitrary, so only
    // differences mean anything.
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

double ProcessCpuMs()
{
    return CpuClockMs(CLOCK_PROCESS_CPUTIME_ID);
}
double ThreadCpuMs()
{
    return CpuClockMs(CLOCK_THREAD_CPUTIME_ID);
}

double NamedThreadsCpuMs(const std::string& name)
{
    // The kernel counts these times in ticks: at 100 ticks a second each is 10 ms, too coarse for
    // short spans.
    const double msPerTick = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    double sum = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name)
            continue;
        std::string stat;
        std::getline(std::ifstream(task.path() / "stat"), stat);
        // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && rest >> field; ++i) {
            if (i == 14)
                utime = std::stoull(field);
            else if (i == 15)
                stime = std::stoull(field);
        }
        sum += static_cast<double>(utime + stime) * msPerTick;
    }
    return sum;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // Nine values give index 4; {1, 2, 3, 4} gives index 2, the value 3.
    return values.empty() ? 0 : values[values.size() / 2];
}

double IdleCpuMs(int ms)
{
    const double before = ProcessCpuMs();
    QEventLoop idle;
    QTimer::singleShot(ms, &idle, &QEventLoop::quit);
    idle.exec();
    return ProcessCpuMs() - before;
}

long PeakResidentKb()
{
    std::ifstream status("/proc/self/status");
    // The value is in kB; stol skips the padding before the number and stops at the unit.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

std::string LoadAverages()
{
    std::ifstream in("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    in >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f, %.2f, %.2f", one, five, fifteen);
    return text;
}

void Figure(const std::string& what, double value, const char* unit, const std::string& target, int met)
{
    std::printf("  %-46s %12.4f %-4s", what.c_str(), value, unit);
    // met counts only beside a target; unjudged figures leave the target empty and pass -1.
    if (!target.empty())
        std::printf("  (target %s: %s)", target.c_str(), met ? "met" : "MISSED");
    std::printf("\n");
    std::fflush(stdout);
}

void Note(const std::string& text)
{
    std::printf("  %s\n", text.c_str());
}

namespace {
std::vector<std::string>& NotMeasuredList()
{
    // Built on first use and shared by both functions below, so a reference already handed out
    // also sees later additions.
    static std::vector<std::string> targets;
    return targets;
}
} // namespace

void NotMeasured(const std::string& target)
{
    NotMeasuredList().push_back(target);
}

const std::vector<std::string>& TargetsNotMeasured()
{
    return NotMeasuredList();
}

QuietView::QuietView()
{
    onPump = [] { QCoreApplication::processEvents(); };
}

StallMeter::StallMeter(int beatMs)
{
    // Sets lastBeat_ before the first beat; left at 0, the first gap would be the clock's whole
    // reading.
    Restart();
    QObject::connect(&heartbeat_, &QTimer::timeout, [this] {
        const double now = WallMs();
        // A gap includes the beat interval, so a smooth loop reads about beatMs, not 0. A stall
        // counts only once the next beat has run.
        worstGap_ = std::max(worstGap_, now - lastBeat_);
        lastBeat_ = now;
    });
    heartbeat_.start(beatMs);
}

void StallMeter::Restart()
{
    worstGap_ = 0;
    lastBeat_ = WallMs();
}

} // namespace tessaro::bench
