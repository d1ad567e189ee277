#pragma once
// tessaro-bench: timing figures of the updater on simulated devices. Each section
// is one function in a file of its own; it prints its figures and says whether
// they met their targets. Timing belongs here, never in the unit tests.
#include "common/debug_log.h"
#include "support/recording_view.h"
#include "update/bios_updater.h"

#include <QTimer>

#include <string>
#include <vector>

namespace tessaro::bench {

struct Options {
    bool quick = false; // fewer repetitions, for a smoke run
};

struct Section {
    const char* name;
    const char* title;
    bool (*run)(const Options&);
    bool onlyWhenNamed = false; // long runs: not part of "all sections"
};

// Sections (update_bench.cpp, device_list_bench.cpp).
bool UpdateWallTime(const Options&);
bool CpuPerBlock(const Options&);
bool DeviceListRebuild(const Options&);
// multi_bench.cpp
bool UpdateAllWallTime(const Options&);
bool UpdateAllCpuMemory(const Options&);
bool WatchArrival(const Options&);
// update --all of `devices` in a child process of the benchmark, for its memory.
int MultiChild(int devices);
// update --all of `devices` in a fresh child, the descriptor table grown first or not.
int WallChild(int devices, bool grow);
// window_bench.cpp
bool DebugLogThroughput(const Options&);
bool StartupIdleMemory(const Options&);
// The program's start in a child process of the benchmark, idling for idleMs.
int StartupChild(int idleMs);
// hidapi_bench.cpp: the shipped HID backend on the hidapi stand-in.
bool HidapiRebuild(const Options&);
bool HidapiExitAndIdle(const Options&);
int WindowChild(const std::string& mode, int listed, int idleMs);
// debug_log_flood_bench.cpp: the log under a flood of reports, in a child process.
bool DebugLogFlood(const Options&);
// maxLines > 0: the log's bound for this run (profiling runs reach a full log sooner).
int DebugLogFloodChild(int reports, bool shown, int maxLines = 0);
// The shown log fed by a device on the stand-in at 1 report/ms in real time, for `seconds`.
int DebugLogLiveChild(int seconds);
// window_update_bench.cpp: START UPDATE in the painted window, shipped backend on the stand-in.
bool WindowUpdateWallTime(const Options&);
// cli_update_bench.cpp: the command line's own share of one update, whole process.
bool CliUpdateShare(const Options&);
// records_bench.cpp: what keeping records costs, the history's answers, pushing to a server.
bool RecordsFigures(const Options&);
// server_bench.cpp: a frozen server at the end of a run, a push with a poison row.
bool ServerFigures(const Options&);

// Clocks, in milliseconds.
double WallMs();
double ProcessCpuMs();
double ThreadCpuMs();
// CPU time of this process's threads of the given name (/proc/self/task/*/comm).
double NamedThreadsCpuMs(const std::string& name);
// This process's own peak resident memory (VmHWM). Not getrusage's ru_maxrss, which
// a child started by exec inherits from the process that forked it.
long PeakResidentKb();
// The machine's load averages (1, 5 and 15 minutes), as uptime prints them.
std::string LoadAverages();
// The middle value (the upper one of an even count); 0 for none.
double Median(std::vector<double> values);
// Lets the event loop idle for `ms` and returns the CPU time the process took meanwhile.
double IdleCpuMs(int ms);

// Forwards to a debug log and counts the input reports and the drop lines that reached it.
struct CountingLog : DebugLog {
    explicit CountingLog(DebugLog& d) : debug(d) {}
    void AddLine(const std::string& text) override
    {
        if (text.rfind("Plain: ", 0) == 0)
            ++reports;
        else if (text.find("input reports dropped") != std::string::npos)
            ++dropLines;
        debug.AddLine(text);
    }
    void AddNumber(std::int32_t value) override { debug.AddNumber(value); }
    void HexDump(const std::uint8_t* data, std::uint32_t count) override { debug.HexDump(data, count); }
    DebugLog& debug;
    long reports = 0;
    long dropLines = 0;
};

// One figure line: "  what ......... value unit   (target ..., met)".
void Figure(const std::string& what, double value, const char* unit, const std::string& target = {}, int met = -1);
void Note(const std::string& text);
// A target that could not be measured here: named in the closing line, never counted as met.
void NotMeasured(const std::string& target);
const std::vector<std::string>& TargetsNotMeasured();

// A 1 ms heartbeat on the UI thread: the longest gap between beats since the last
// Restart is the longest stall of the event loop.
class StallMeter {
public:
    explicit StallMeter(int beatMs = 1);
    void Restart();
    double WorstMs() const { return worstGap_; }
    void Stop() { heartbeat_.stop(); }

private:
    QTimer heartbeat_;
    double lastBeat_ = 0, worstGap_ = 0;
};

// What a run shows, drawn from its events; queued events run where the session
// lets them, as in the window.
struct QuietView : test::RecordingView {
    QuietView();
};

} // namespace tessaro::bench
