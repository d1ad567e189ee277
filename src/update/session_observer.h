#pragma once
#include "update/unit_identity.h"

#include <string>

namespace tessaro {

struct UpdateResult;

// Where an update run is, for those who act on it (signal handling, progress
// lines); the texts on screen are the status panel's own.
enum class UpdateStep {
    Writing,           // boot mode is being set and the blocks written ("Writing Bios")
    LeavingBootLoader, // the blocks are written; boot mode off and the final identification
};

// What one identification found, as values.
struct Identification {
    bool answered = false;                // all three questions answered and the boot loader accepts this tool
    bool inUse = false;                   // refused: another process holds the unit, and no frame went out
    UnitIdentity unit;                    // the CPU identity is empty when it was not read
    std::string bootVersion, biosVersion; // "v1.2"; empty when not read
    std::string biosText;                 // the device's own Bios text; read with the Bios version
    int generation = -1;                  // the boot loader's; -1 when not read
    bool upToDate = false;                // the unit carries the image's Bios
};

// What a conversation with a unit tells those who follow it, in the order it
// happens, on the thread the conversation runs on. Decisions (signal handling,
// progress, confirmation of a write, the summary) rest on these values, and what a
// front end shows (the status panel's texts, labels, buttons, progress, the error
// sound) is drawn from them.
class SessionObserver {
public:
    virtual ~SessionObserver() = default;

    // An identification begins, the run's own ones included: nothing an earlier one
    // found holds any more ("---" labels, start disabled, progress 0).
    virtual void IdentificationBegun() {}
    // Each identification, the run's own ones included, once it has ended.
    virtual void Identified(const Identification& found) { (void)found; }
    // The status panel's text changes to `text` (empty: nothing shown).
    virtual void StatusShown(const std::string& text) { (void)text; }
    // The run failed or was refused: the error sound is due.
    virtual void ErrorSounded() {}
    // The run enters `step`, just before the status panel shows it.
    virtual void StepEntered(UpdateStep step) { (void)step; }
    // The boot mode is on and `blocks` blocks of `bytes` in all are about to be written.
    virtual void WriteBegun(int blocks, int bytes)
    {
        (void)blocks;
        (void)bytes;
    }
    // Block `index` (from 0) comes next; once it is written, `position` bytes are.
    // Queued events run and a stop is asked for right after.
    virtual void BlockDue(int index, int position)
    {
        (void)index;
        (void)position;
    }
    // Block `index` (from 0) goes out; once it is written, `position` bytes are.
    virtual void BlockStarted(int index, int position)
    {
        (void)index;
        (void)position;
    }
    // Its Load Buffer pieces and Write Flash are over: accepted, or the write fails here.
    virtual void BlockEnded(int index, bool accepted)
    {
        (void)index;
        (void)accepted;
    }
    // No further block goes out: all were written, or the write stopped or failed.
    virtual void WriteEnded(int blocksWritten) { (void)blocksWritten; }
    // The run's outcome; not told for a start refused because a run is going on already.
    virtual void Finished(const UpdateResult& result) { (void)result; }
};

// Keeps what the last identification found, and the status panel's last text.
struct LastIdentification final : SessionObserver {
    Identification last;
    std::string status;
    void Identified(const Identification& found) override { last = found; }
    void StatusShown(const std::string& text) override { status = text; }
};

} // namespace tessaro
