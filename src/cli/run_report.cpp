/*
 * Turns the result of one device's update into an exit code, a message, a terminal line and a JSON
 * document. The exit code is settled first, because whether the device counts as current and
 * whether the document carries an error both follow from it. A separate function folds the tally
 * of a whole run into one exit code.
 */
#include "cli/run_report.h"

#include "cli/device_choice.h"
#include "cli/exit_codes.h"
#include "cli/interrupt.h"
#include "cli/json_result.h"
#include "cli/run_session.h"
#include "cli/text.h"

namespace tessaro::cli {

std::string OneLine(const std::string& text)
{
    return ReplaceAll(DeviceText(text), "\r\n", ": ");
}

Json Known(const std::string& value)
{
    return value.empty() ? Json() : Json(DeviceText(value));
}

void AddFound(Json& o, const Identification& found)
{
    o["bootLoader"] = Known(found.bootVersion);
    o["bios"] = Known(found.biosVersion);
    // Read with the Bios version; a device's own text may be empty.
    o["biosText"] = found.biosVersion.empty() ? Json() : Json(DeviceText(found.biosText));
}

void AddUnit(Json& o, const UnitIdentity& unit)
{
    o["cpuId"] = unit.cpuId.empty() ? Json() : Json(ValidUtf8(unit.cpuId));
    o["port"] = unit.port.empty() ? Json() : Json(ValidUtf8(unit.port));
}

int ExitCodeOf(const UpdateResult& result)
{
    // Tested before the outcome, so a refused record decides the code even when a stop signal has
    // arrived.
    if (result.recordRefused)
        return kExitRecord;
    switch (result.outcome) {
    case UpdateOutcome::Written:
    case UpdateOutcome::Current: return kExitOk;
    // A result can be Stopped with no signal requested; it then returns the failure code.
    case UpdateOutcome::Stopped: return InterruptGuard::Requested() ? InterruptGuard::ExitCode() : kExitFailed;
    case UpdateOutcome::Failed:
    case UpdateOutcome::Busy:
    case UpdateOutcome::InUse: break;
    }
    return kExitFailed;
}

RunDescription DescribeRun(const DeviceRunReport& report, const std::string& version)
{
    RunDescription d;
    const std::string serial = DeviceText(report.serial);
    const UpdateResult& result = report.result;
    d.exitCode = ExitCodeOf(result);
    d.outcome = OutcomeName(result.outcome);
    const std::string blocks = Counted(result.blocksWritten, "block", "blocks");
    switch (result.outcome) {
    case UpdateOutcome::Current: d.message = serial + ": Bios is up to date (" + version + "), nothing written."; break;
    case UpdateOutcome::Written:
        d.message = serial + ": " + blocks + " written. Bios is up to date (" + version + ").";
        break;
    case UpdateOutcome::Failed:
    case UpdateOutcome::Busy:
    case UpdateOutcome::Stopped:
    case UpdateOutcome::InUse:
        // Two confirmation failures get their own wording: the device did not identify again, or
        // the same chip answered. When a different chip answered, its version says nothing about
        // this write, so the result's own message is used.
        if (result.step == FailedStep::Confirmation && !result.identifiedAfter)
            d.message = serial + ": Bios written (" + blocks +
                        "), but the device could not be identified afterwards: " + OneLine(result.message);
        else if (result.step == FailedStep::Confirmation && result.found.unit.SameChip(result.unit))
            d.message = serial + ": Bios written (" + blocks + "), but the device reports Bios " +
                        DeviceText(result.biosAfter) + " instead of " + version + ".";
        else
            d.message = serial + ": " + OneLine(result.message);
        break;
    }
    // Appended before the line and the document are built, so both carry the conflict.
    if (result.identityConflict)
        d.message += ValidUtf8(" Identity conflict: another unit present reports CPU " + result.unit.cpuId + ".");
    // Follows the exit code, not the outcome: with recordRefused set, even a Written result is not
    // current.
    d.current = d.exitCode == kExitOk;
    d.line = d.message + " [" + ValidUtf8(UnitText(result.unit)) + "]";

    Json& o = d.document;
    // The template brings the keys, so one not set below, such as needsUpdate for an unidentified
    // device, keeps the template's value.
    o = UpdateDocument();
    o["image"] = version;
    o["device"] = report.position > 0 ? Json(report.position) : Json();
    o["serial"] = serial;
    o["path"] = ValidUtf8(report.path);
    AddUnit(o, result.unit);
    AddFound(o, result.found);
    o["status"] = OneLine(result.status);
    if (result.identified)
        o["needsUpdate"] = result.needsUpdate;
    o["blocksWritten"] = result.blocksWritten;
    o["upToDate"] = result.upToDate;
    o["identityConflict"] = result.identityConflict;
    o["outcome"] = d.outcome;
    o["message"] = d.message;
    SetResult(o, d.exitCode, d.current ? std::string() : d.message);
    return d;
}

int CombinedExitCode(const Tally& tally)
{
    // A signal outranks failures: with failed 2 and stopped 1, a requested interrupt returns its
    // own code. Without a request, the same tally falls through to the last line.
    if (tally.stopped > 0 && InterruptGuard::Requested())
        return InterruptGuard::ExitCode();
    if (tally.failed == 0 && tally.stopped == 0)
        return kExitOk;
    // A write held back for want of its record is the history's failure, not the device's.
    return tally.recordRefused > 0 ? kExitRecord : kExitFailed;
}

} // namespace tessaro::cli
