/*
 * Turns a session's callbacks into plain fields and lists a test can compare. RecordingView
 * updates its own state first and then forwards the event through Next(), so a chained
 * RecordingObserver logs the same run as text. QueryEntry and UpdateEntry build a new UnitSession
 * for each call and connect the view through FollowWith before the updater runs it. The view
 * outlives those sessions, so its histories and counters add up over several calls.
 */
#pragma once
#include "common/debug_log.h"
#include "update/bios_updater.h"
#include "update/session_observer.h"

#include <functional>
#include <string>
#include <vector>

namespace tessaro::test {

// What a front end draws from a session's events, kept for tests of identification
// and update, as the window draws it; `force` plays the Ctrl key, `onPump` runs
// where the session lets queued events run.
struct RecordingView : SessionObserver {
    std::string boot = "---", bios = "---", info = "---", status;
    bool startEnabled = false, exitEnabled = true;
    // Starting at 50, progress shows whether a reset to 0 really took place.
    int progressMax = 100, progress = 50, beeps = 0, pumps = 0;
    bool force = false;
    std::vector<std::string> statusHistory;
    std::vector<int> progressHistory;
    std::function<void()> onPump;
    SessionObserver* next = nullptr; // told every event too

    // Falls back on a plain SessionObserver, so the handlers forward without a null check.
    SessionObserver& Next() { return next ? *next : nobody; }
    // Repeats are kept: two resets in a row leave two zeros in the history. The initial 50 is not
    // in it.
    void SetProgress(int p)
    {
        progress = p;
        progressHistory.push_back(p);
    }
    void Pumped()
    {
        // Counted before the callback, so onPump sees 1 during the first pump.
        ++pumps;
        if (onPump)
            onPump();
    }

    void IdentificationBegun() override
    {
        boot = bios = info = "---";
        startEnabled = false;
        SetProgress(0);
        Next().IdentificationBegun();
    }
    void Identified(const Identification& f) override
    {
        // An empty version leaves the text as it was, "---" after IdentificationBegun. The Bios
        // text is taken only along with a Bios version.
        if (!f.bootVersion.empty())
            boot = f.bootVersion;
        if (!f.biosVersion.empty()) {
            bios = f.biosVersion;
            info = f.biosText;
        }
        // Only ever enables: a unit that did not answer leaves the button as IdentificationBegun
        // set it, disabled.
        if (f.answered)
            startEnabled = true;
        Next().Identified(f);
    }
    void StatusShown(const std::string& t) override
    {
        status = t;
        statusHistory.push_back(t);
        Next().StatusShown(t);
    }
    void ErrorSounded() override
    {
        ++beeps;
        Next().ErrorSounded();
    }
    void StepEntered(UpdateStep step) override
    {
        // Entering the writing step leaves the bar alone; any other step sets it to 0.
        if (step == UpdateStep::Writing)
            startEnabled = exitEnabled = false;
        else
            SetProgress(0);
        Next().StepEntered(step);
    }
    void WriteBegun(int blocks, int bytes) override
    {
        // The byte total becomes the bar's scale, against which the positions from BlockDue are
        // read.
        progressMax = bytes;
        Next().WriteBegun(blocks, bytes);
    }
    void BlockDue(int index, int position) override
    {
        SetProgress(position);
        Next().BlockDue(index, position);
    }
    // Forwarded only: the bar has already moved on BlockDue.
    void BlockStarted(int index, int position) override { Next().BlockStarted(index, position); }
    void BlockEnded(int index, bool accepted) override { Next().BlockEnded(index, accepted); }
    void WriteEnded(int written) override { Next().WriteEnded(written); }
    void Finished(const UpdateResult& r) override
    {
        // Both buttons come back whatever the outcome, while status keeps its last text.
        startEnabled = exitEnabled = true;
        SetProgress(0);
        Next().Finished(r);
    }

private:
    SessionObserver nobody;
};

// A session's events, one line each, in order.
struct RecordingObserver : SessionObserver {
    std::vector<std::string> events;
    std::vector<Identification> found;
    void Identified(const Identification& f) override
    {
        found.push_back(f);
        // The order decides: a unit in use is logged as "in use" even when answered is false, and
        // upToDate counts only for a unit that answered.
        events.push_back(f.inUse       ? "in use"
                         : !f.answered ? "not identified"
                         : f.upToDate  ? "identified current"
                                       : "identified old");
    }
    void StepEntered(UpdateStep step) override
    {
        events.push_back(step == UpdateStep::Writing ? "step writing" : "step leaving");
    }
    void WriteBegun(int blocks, int bytes) override
    {
        events.push_back("write " + std::to_string(blocks) + " " + std::to_string(bytes));
    }
    void BlockStarted(int index, int position) override
    {
        events.push_back("block " + std::to_string(index) + " " + std::to_string(position));
    }
    void BlockEnded(int index, bool accepted) override
    {
        events.push_back("block " + std::to_string(index) + (accepted ? " ok" : " refused"));
    }
    void WriteEnded(int written) override { events.push_back("written " + std::to_string(written)); }
    // The outcome is logged as its enum number, so reordering the enumerators changes the lines
    // tests compare.
    void Finished(const UpdateResult& r) override { events.push_back("finished " + std::to_string(int(r.outcome))); }
};

// Identification and update of the device list's entry `index`, as the window runs
// them: `view` draws what the session tells and `observer` is told it too.
inline void FollowWith(UnitSession& unit, RecordingView& view, SessionObserver* observer)
{
    // Assigned even when null, so an observer from an earlier call on the same view is not told
    // again.
    view.next = observer;
    unit.Observe(&view);
    unit.PumpWith([&view] { view.Pumped(); });
    // Reads force at the time of asking, so a test can change it during a run, for instance from
    // onPump.
    unit.ForceWhen([&view] { return view.force; });
}
inline bool QueryEntry(BiosUpdater& updater, RecordingView& view, int index, SessionObserver* observer = nullptr)
{
    UnitSession unit(updater.Link(), index);
    FollowWith(unit, view, observer);
    return updater.QueryDevice(unit);
}
inline UpdateResult UpdateEntry(BiosUpdater& updater, RecordingView& view, int index, std::function<bool()> stop = {},
                                SessionObserver* observer = nullptr)
{
    UnitSession unit(updater.Link(), index);
    FollowWith(unit, view, observer);
    unit.StopWhen(std::move(stop));
    return updater.ButStartClick(unit);
}

// A debug log that keeps its lines.
struct RecordingLog : DebugLog {
    void AddLine(const std::string& text) override { lines.push_back(text); }
    void AddNumber(std::int32_t value) override { lines.push_back(std::to_string(value)); }
    // Keeps only the length: a dump of 64 bytes becomes "dump 64".
    void HexDump(const std::uint8_t*, std::uint32_t count) override
    {
        lines.push_back("dump " + std::to_string(count));
    }
    std::vector<std::string> lines;
};

} // namespace tessaro::test
