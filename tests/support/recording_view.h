/*
 * Test doubles that store what an identification or update reports to its view, observer and log,
 * and two helpers that run one on a device entry. A test builds a BiosUpdater on these doubles,
 * calls QueryEntry or UpdateEntry, and compares the stored state, counters and event lines
 * afterwards.
 */
#pragma once
#include "diag/debug_log.h"
#include "update/bios_updater.h"
#include "update/device_view.h"
#include "update/session_observer.h"

#include <functional>
#include <string>
#include <vector>

namespace tessaro::test {

// A view that keeps what it was shown, for tests of identification and update.
struct RecordingView : DeviceView {
    std::string boot = "---", bios = "---", info = "---", status;
    bool startEnabled = false, exitEnabled = true, locked = false;
    // Progress starts at 50, so a later 0 proves that the code under test set it.
    int progressMax = 100, progress = 50, beeps = 0, pumps = 0, remembered = 0;
    bool force = false;
    std::vector<std::string> statusHistory;
    std::vector<int> progressHistory;
    std::function<void()> onPump;    // runs inside ProcessMessages

    void SetBootLabel(const std::string& t) override { boot = t; }
    void SetBiosLabel(const std::string& t) override { bios = t; }
    void SetBiosInfo(const std::string& t) override { info = t; }
    void SetStatus(const std::string& t) override
    {
        status = t;
        // Keeps repeats and texts that were soon replaced, which status alone would lose.
        statusHistory.push_back(t);
    }
    void SetStartEnabled(bool e) override { startEnabled = e; }
    void SetExitEnabled(bool e) override { exitEnabled = e; }
    void SetProgressMax(int m) override { progressMax = m; }
    void SetProgress(int p) override
    {
        progress = p;
        progressHistory.push_back(p);
    }
    void ProcessMessages() override
    {
        // Counted before the hook runs, so onPump sees 1 during the first call.
        ++pumps;
        if (onPump)
            onPump();
    }
    void Beep() override { ++beeps; }
    bool ForceRequested() override { return force; }
    void RememberShownDevice() override { ++remembered; }
    void LockDeviceChoice(bool l) override { locked = l; }
};

// A session's events, one line each, in order.
struct RecordingObserver : SessionObserver {
    std::vector<std::string> events;
    std::vector<Identification> found;
    void Identified(const Identification& f) override
    {
        found.push_back(f);
        // The order matters: a device in use is recorded as such whatever its other flags say, and
        // upToDate counts only once the device has answered.
        events.push_back(f.inUse      ? "in use"
                         : !f.answered ? "not identified"
                         : f.upToDate  ? "identified current"
                                       : "identified old");
    }
    void StepEntered(UpdateStep step) override
    {
        // Any step other than Writing is recorded as leaving.
        events.push_back(step == UpdateStep::Writing ? "step writing" : "step leaving");
    }
    void WriteBegun(int blocks, int bytes) override
    {
        events.push_back("write " + std::to_string(blocks) + " " + std::to_string(bytes));
    }
    void BlockStarted(int index, int position) override
    {
        // Index 3 at position 192 gives "block 3 192", and BlockEnded then adds "block 3 ok" or
        // "block 3 refused".
        events.push_back("block " + std::to_string(index) + " " + std::to_string(position));
    }
    void BlockEnded(int index, bool accepted) override
    {
        events.push_back("block " + std::to_string(index) + (accepted ? " ok" : " refused"));
    }
    void WriteEnded(int written) override { events.push_back("written " + std::to_string(written)); }
    // Records the outcome's numeric value, so reordering UpdateOutcome changes the expected text.
    void Finished(const UpdateResult& r) override { events.push_back("finished " + std::to_string(int(r.outcome))); }
};

// Identification and update of the device list's entry `index`, as the window runs them.
inline bool QueryEntry(BiosUpdater& updater, int index, SessionObserver* observer = nullptr)
{
    // Each call makes a session of its own, so an observer set for one run is not carried to the
    // next through it.
    UnitSession unit(updater.Link(), index);
    unit.Observe(observer);
    return updater.QueryDevice(unit);
}
inline UpdateResult UpdateEntry(BiosUpdater& updater, int index, std::function<bool()> stop = {},
                                SessionObserver* observer = nullptr)
{
    // The observer and the stop condition are set before the start, so they are in place from the
    // first step. By default stop is an empty function and observer is null.
    UnitSession unit(updater.Link(), index);
    unit.Observe(observer);
    unit.StopWhen(std::move(stop));
    return updater.ButStartClick(unit);
}

// A debug log that keeps its lines.
struct RecordingLog : DebugLog {
    void AddLine(const std::string& text) override { lines.push_back(text); }
    void AddNumber(std::int32_t value) override { lines.push_back(std::to_string(value)); }
    // Keeps only the length: 64 bytes give "dump 64", whatever they hold.
    void HexDump(const std::uint8_t*, std::uint32_t count) override { lines.push_back("dump " + std::to_string(count)); }
    std::vector<std::string> lines;
};

} // namespace tessaro::test
