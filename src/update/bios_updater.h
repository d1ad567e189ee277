#pragma once
#include "update/device_lock.h"
#include "update/firmware_image.h"
#include "update/unit_identity.h"
#include "update/unit_session.h"
#include "update/update_recorder.h"

#include <array>
#include <cstdint>
#include <string>

namespace tessaro {

class Clock;
class DebugLog;
class DeviceChannel;
class TComHid;

// How an update run ended: the one value every front end shows, counts, records and
// turns into an exit code.
enum class UpdateOutcome {
    Current, // nothing written: the identification found the image's Bios already there
    Written, // every block was accepted and the unit then reported the image's version
    Failed,  // a step was refused or failed (see `step`), or the write was not confirmed
    Busy,    // another run of this updater is still going on: nothing happened
    Stopped, // the write ended at a block boundary on request; the device stays in its boot loader
    InUse,   // another process holds the device: not a single frame was sent
};

// Whether the run ended in failure of any kind.
inline bool FailedOutcome(UpdateOutcome o)
{
    return o != UpdateOutcome::Written && o != UpdateOutcome::Current;
}

// The step a failed run ended at.
enum class FailedStep {
    None,
    Lock,           // the unit's lock could not be taken
    Identification, // the first identification failed: nothing known well enough to write
    Record,         // the attempt's record could not be opened and a record is required
    BootMode,       // Set Mode (boot mode on) was refused or failed
    Write,          // a block's Load Buffer or Write Flash failed
    Stop,           // stopped on request between blocks
    Confirmation,   // every block was accepted, but the unit was not seen at the image's version
    LeftAlone,      // not written: earlier writes to this unit during its visit did not take
};

struct UpdateResult {
    UpdateOutcome outcome = UpdateOutcome::Failed;
    FailedStep step = FailedStep::None;
    std::string message;           // the error message on failure (the status panel's, two lines)
    std::string status;            // what the status panel shows at the end
    bool identified = false;       // the first identification succeeded
    bool needsUpdate = false;      // the first identification found another Bios than the image's
    int blocksWritten = 0;         // blocks whose Write Flash was accepted
    bool identifiedAfter = false;  // the final identification succeeded
    bool upToDate = false;         // the last identification found the image's Bios on the device
    bool identityConflict = false; // another present unit reports the same CPU identity
    UnitIdentity unit;             // the chip the run talked to, as its first identification read it
    int statusCode = -1;           // the device link's status of the failing step; -1 when none
    int generation = -1;           // the boot loader's generation; -1 when not read
    std::string bootVersion;       // as the first identification read them ("v1.2"); empty when not read
    std::string biosBefore;
    std::string biosAfter;      // as the final identification read it
    Identification before;      // the first identification
    Identification found;       // the last identification: the final one after a write
    std::string recordId;       // the attempt's record; empty when none was written
    bool recordRefused = false; // nothing was written because the record could not be opened

    // A write whose unit left unidentified: it may come back on a new node.
    bool AwaitsReturn() const
    {
        return outcome == UpdateOutcome::Failed && step == FailedStep::Confirmation && !identifiedAfter;
    }
};

// The record's end for a result: the same outcome, never another reading of it.
RecordEnd RecordEndOf(const UpdateResult& result);
// The outcome's one name, as tables, JSON and records show it.
const char* OutcomeName(UpdateOutcome outcome);
// Why the identification `after` a write does not confirm it, as the status panel
// shows it: another chip answered, or the unit does not carry the image's Bios.
// Empty when it confirms the write. The same rule at the run's end and when a unit
// that left unidentified comes back (`WrittenUnitBack`).
std::string NotConfirmedText(const UpdateResult& write, const Identification& after);

// Identification of the chosen device and the flash update, free of widgets so
// that the window, the command line and the tests drive the same code. Each run is
// one `UnitSession` with its own handle on the unit: the window and `update` open
// the list's entry, `update --all` and `watch` each unit they found, with an updater
// of its own, so that many units are updated at once.
class BiosUpdater {
public:
    static constexpr int kToolGeneration = 10;
    static constexpr std::uint32_t kFlashBase = 0x08000000;

    // What it shows goes to each session's observer.
    BiosUpdater(LoadedImage& image, Clock& clock, DebugLog* log);

    // The device link appears some time after start-up.
    void SetLink(TComHid* link) { link_ = link; }
    // The device list whose entries sessions open (`UnitSession(updater.Link(), index)`).
    TComHid* Link() const { return link_; }
    // The per-device locks an update takes; the system's lock files unless set.
    void SetDeviceLocks(DeviceLocks& locks) { locks_ = &locks; }

    // When set, nothing is written unless the run's first identification succeeded:
    // without it the write code may be stale or the boot loader may refuse this tool.
    void SetWriteOnlyAfterIdentification(bool on) { writeOnlyAfterIdentification_ = on; }
    // Where each update attempt is kept; none when not set.
    void SetRecorder(UpdateRecorder* recorder) { recorder_ = recorder; }

    // Identifies the unit of `unit`, holding its lock for the exchange. True when all
    // three questions were answered and the boot loader accepts this tool. A device
    // another process holds gets no frame: the status says it is in use, and the
    // session's observer is told an identification with `inUse` set. During a run
    // the run's own identification goes on under its lock.
    bool QueryDevice(UnitSession& unit);
    // The update of the unit of `unit`; what it shows is told to the session's observer.
    UpdateResult ButStartClick(UnitSession& unit);

    bool Running() const { return running_; }

private:
    // The status panel's text, kept for the result.
    void Show(const std::string& text);
    void Clear();
    bool Ask(DeviceChannel& channel);
    // The identification without taking the lock: inside a run that holds it already.
    bool Identify(UnitSession& unit);
    // Shows the refusal of an identification whose lock could not be taken; `held`:
    // another process holds it.
    bool RefuseIdentification(UnitSession& unit, const std::string& error, bool held);
    // Empties what the identification found, for the one beginning on the unit of
    // port `port_`: nothing of an earlier one may pass for its.
    void BeginIdentification();
    // The refusal of an update whose lock could not be taken, shown and recorded: in
    // use when another process holds it (`held`), failed otherwise.
    UpdateResult RefuseStart(UnitSession& unit, const std::string& error, bool held);
    UpdateResult Procedure(UnitSession& unit);

    // The observer of the session under way.
    SessionObserver& Events();
    void Sound();
    // The session whose identification or run goes on, for as long as it does; a
    // run's own identification leaves the run's in place.
    class Following {
    public:
        Following(BiosUpdater& updater, UnitSession& unit) : updater_(updater), before_(updater.session_)
        {
            updater_.session_ = &unit;
        }
        ~Following() { updater_.session_ = before_; }
        Following(const Following&) = delete;
        Following& operator=(const Following&) = delete;

    private:
        BiosUpdater& updater_;
        UnitSession* before_;
    };

    LoadedImage& image_;
    SessionObserver nobody_;
    UnitSession* session_ = nullptr; // the one whose identification or run goes on
    Clock& clock_;
    DebugLog* log_;
    TComHid* link_ = nullptr;
    DeviceLocks* locks_ = &SystemDeviceLocks();
    bool running_ = false;
    std::string port_;
    std::string status_; // what the status panel shows
    // What the identification under way, or the last one, found: the one value the
    // session's observer is told and the run's result takes.
    Identification found_;
    // The verdict and write code of the last identification that read them. A failed
    // identification leaves them as they were: the window's forced write after one
    // goes on with them, as it always has.
    bool needsUpdate_ = false;
    std::uint16_t writeCode_ = 0;
    bool writeOnlyAfterIdentification_ = false;
    UpdateRecorder* recorder_ = nullptr;
};

} // namespace tessaro
