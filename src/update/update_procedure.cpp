// The flash update: boot mode on, the image block by block, boot mode off.
#include "update/bios_updater.h"

#include "common/clock.h"
#include "device/com_hid.h"

#include <algorithm>

namespace tessaro {
namespace {

std::string Failure(const char* step, std::uint16_t code)
{
    return std::string(step) + "\r\n" + StatusText(code);
}

// Holds device-list changes for the length of a run.
class RunLock {
public:
    RunLock(TComHid* link, bool& running) : link_(link), running_(running)
    {
        running_ = true;
        if (link_)
            link_->HoldDeviceChanges();
    }
    ~RunLock()
    {
        running_ = false;
        if (link_)
            link_->ReleaseDeviceChanges();
    }
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;

private:
    TComHid* link_;
    bool& running_;
};

std::string BlocksText(int blocks)
{
    return std::to_string(blocks) + (blocks == 1 ? " block" : " blocks");
}

UpdateResult BusyResult()
{
    UpdateResult result;
    result.outcome = UpdateOutcome::Busy;
    return result;
}

std::string OtherUnitText(const UnitIdentity& other)
{
    return "Bios not confirmed\r\nAnother unit (CPU " + (other.cpuId.empty() ? std::string("unknown") : other.cpuId) +
           ") answered in its place";
}

} // namespace

const char* OutcomeName(UpdateOutcome outcome)
{
    switch (outcome) {
    case UpdateOutcome::Written: return "written";
    case UpdateOutcome::Current: return "current";
    case UpdateOutcome::Stopped: return "stopped";
    case UpdateOutcome::InUse:
    case UpdateOutcome::Busy: return "in use";
    case UpdateOutcome::Failed: break;
    }
    return "failed";
}

RecordEnd RecordEndOf(const UpdateResult& result)
{
    RecordEnd end;
    switch (result.outcome) {
    case UpdateOutcome::Written: end.outcome = RecordOutcome::Written; break;
    case UpdateOutcome::Current: end.outcome = RecordOutcome::Current; break;
    case UpdateOutcome::Busy:
    case UpdateOutcome::InUse: end.outcome = RecordOutcome::InUse; break;
    case UpdateOutcome::Stopped: end.outcome = RecordOutcome::Stopped; break;
    case UpdateOutcome::Failed: end.outcome = RecordOutcome::Failed; break;
    }
    end.statusCode = result.statusCode;
    end.statusText = result.message;
    end.blocksWritten = result.blocksWritten;
    end.biosAfter = result.biosAfter;
    end.port = result.unit.port;
    return end;
}

std::string NotConfirmedText(const UpdateResult& write, const Identification& after)
{
    // Written is what the unit says afterwards, not what it accepted, and only the
    // same chip can say it.
    if (write.unit.Known() && !after.unit.SameChip(write.unit))
        return OtherUnitText(after.unit);
    if (after.answered && after.upToDate)
        return {};
    return "Bios write not taken\r\nThe device reports Bios " + after.biosVersion + " after " +
           BlocksText(write.blocksWritten) + " were written";
}

UpdateResult BiosUpdater::RefuseStart(UnitSession& unit, const std::string& error, bool held)
{
    UpdateResult refused;
    refused.outcome = held ? UpdateOutcome::InUse : UpdateOutcome::Failed;
    refused.step = FailedStep::Lock;
    refused.message = "Can't start the update\r\n" + error;
    Sound();
    Show(refused.message);
    refused.status = status_;
    std::string recordError;
    unit.StartRecord(RecordStart{}, recordError); // a refusal is kept too; nothing is written either way
    unit.Finish(refused);
    return refused;
}

UpdateResult BiosUpdater::ButStartClick(UnitSession& unit)
{
    if (running_)
        return BusyResult();
    RunLock lock(unit.List(), running_);
    Following following(*this, unit);
    unit.RecordTo(recorder_);
    // The unit's lock is let go before the run's end lets the held-back device changes in.
    struct Release {
        UnitSession& unit;
        ~Release() { unit.Unlock(); }
    } release{unit};

    // The device's lock comes before its first frame: another program's update must
    // not see a single frame of ours, nor we one of its.
    std::string error;
    bool held = false;
    if (!unit.Lock(*locks_, LockUse::Update, clock_, error, held))
        return RefuseStart(unit, error, held);
    UpdateResult result = Procedure(unit);
    unit.Finish(result);
    return result;
}

UpdateResult BiosUpdater::Procedure(UnitSession& unit)
{
    UpdateResult result;
    result.identified = Identify(unit); // the window goes on regardless: the kept verdict and write code count
    result.needsUpdate = result.identified && needsUpdate_;
    result.unit = found_.unit;
    result.bootVersion = found_.bootVersion;
    result.generation = found_.generation;
    result.biosBefore = found_.biosVersion;
    result.before = result.found = found_;
    const std::string identificationStatus = status_;
    const bool force = unit.ForceRequested();

    // The record is opened before anything is written, so that a run cut short
    // leaves a row that was never closed.
    std::string recordError;
    RecordStart start;
    start.port = result.unit.port;
    start.cpuId = found_.unit.cpuId;
    start.bootVersion = found_.bootVersion;
    start.generation = found_.generation;
    start.biosBefore = found_.biosVersion;
    start.forced = force;
    const bool recorded = unit.StartRecord(start, recordError);
    const bool wouldWrite = (needsUpdate_ || force) && !(writeOnlyAfterIdentification_ && !result.identified);

    std::string error;
    if (wouldWrite && !recorded && unit.RecordRequired()) {
        result.recordRefused = true;
        result.step = FailedStep::Record;
        error = "Can't start the update\r\nThe record of this update could not be written: " + recordError;
    } else if (!wouldWrite) {
        if (result.identified || found_.upToDate) {
            result.outcome = UpdateOutcome::Current;
        } else {
            // Nothing is known well enough to write: the identification's own error says why.
            result.outcome = UpdateOutcome::Failed;
            result.step = FailedStep::Identification;
            result.message = identificationStatus;
        }
    } else if (unit.LeftAlone(result.found)) {
        result.step = FailedStep::LeftAlone;
        error = "Bios not written\r\nEarlier writes to this unit did not take; unplug it to try again";
    } else if (DeviceChannel* channel = unit.Channel(); !channel) {
        result.step = FailedStep::BootMode;
        error = Failure("Can't set Bootmode", status::kCommError);
        result.statusCode = status::kCommError;
    } else {
        DeviceChannel& link = *channel;
        std::array<std::uint8_t, 256> block{};
        SessionObserver& events = unit.Events();
        events.StepEntered(UpdateStep::Writing);
        Show("Writing Bios");
        unit.Pump();

        link.BeginCommand(cmd::kSetMode);
        link.AppendValue(ValueKind::Byte, cmd::kBootModeOn);
        // Set Mode and Write Flash answer with a status alone: no room for data, so an
        // answer that carries some (a segmented one too) ends as bad data, a status
        // with a text, rather than as a byte count.
        std::uint16_t s = link.Transact({}, cmd::kQueryLimitMs);
        if (s != status::kOk) {
            result.step = FailedStep::BootMode;
            error = Failure("Can't set Bootmode", s);
            result.statusCode = s;
        } else {
            clock_.SleepMs(200);
            ImageStream& stream = image_.stream;
            stream.Rewind();
            const std::uint32_t end = image_.header.EndOffset();
            const int bytes = end > kImageFlashOffset ? static_cast<int>(end - kImageFlashOffset) : 0;
            events.WriteBegun(
                static_cast<int>((static_cast<std::uint64_t>(bytes) + kImageBlockSize - 1) / kImageBlockSize), bytes);

            for (std::uint32_t offset = kImageFlashOffset; offset < end; offset += kImageBlockSize) {
                const int position = static_cast<int>(
                    std::min<std::size_t>(stream.Position() + kImageBlockSize, 0x7FFFFFFF));
                const int index = result.blocksWritten;
                events.BlockDue(index, position);
                unit.Pump();
                if (unit.StopRequested()) {
                    result.step = FailedStep::Stop;
                    error =
                        "Update stopped\r\nThe device stays in its boot loader; run the update again to start over.";
                    break;
                }
                events.BlockStarted(index, position);
                stream.ReadBlock(std::span<std::uint8_t, kImageBlockSize>(block.data(), kImageBlockSize));
                // A piece that did not arrive would leave stale bytes in the device's
                // buffer, which the Write Flash would then commit as if they were ours.
                s = link.UploadBlock(block, 0, kImageBlockSize);
                const bool uploaded = s == status::kHostOk;
                // A stop asked for during the upload lets this block, the one under way, end whole.
                if (uploaded) {
                    link.BeginCommand(cmd::kWriteFlash);
                    link.AppendValue(ValueKind::Long, kFlashBase + offset);
                    link.AppendValue(ValueKind::Word, writeCode_);
                    s = link.Transact({}, cmd::kWriteLimitMs);
                }
                const bool accepted = uploaded && s == status::kOk;
                events.BlockEnded(index, accepted);
                if (!accepted) {
                    result.step = FailedStep::Write;
                    error = Failure("Error writing Flash", s);
                    result.statusCode = s;
                    break;
                }
                ++result.blocksWritten;
                clock_.SleepMs(30);
            }
            events.WriteEnded(result.blocksWritten);

            if (error.empty()) {
                events.StepEntered(UpdateStep::LeavingBootLoader);
                Show("OK");
                unit.Pump();
                clock_.SleepMs(100);
                link.BeginCommand(cmd::kSetMode);
                link.AppendValue(ValueKind::Byte, cmd::kBootModeOff);
                link.Transact(block, cmd::kQueryLimitMs); // leaving the boot mode: the answer is not examined
                clock_.SleepMs(200);
                result.identifiedAfter = Identify(unit);
                result.biosAfter = found_.biosVersion;
                result.found = found_;
                if (result.identifiedAfter) {
                    error = NotConfirmedText(result, found_);
                    if (error.empty())
                        result.outcome = UpdateOutcome::Written;
                    else
                        result.step = FailedStep::Confirmation;
                } else {
                    // The final identification's error stays on the panel; the unit may
                    // be re-enumerating and come back on a node of its own.
                    result.outcome = UpdateOutcome::Failed;
                    result.step = FailedStep::Confirmation;
                    result.message = status_;
                }
            }
        }
    }

    if (!error.empty()) {
        Sound();
        Show(error);
        result.outcome = result.step == FailedStep::Stop ? UpdateOutcome::Stopped : UpdateOutcome::Failed;
        result.message = error;
    }
    result.upToDate = found_.upToDate;
    result.status = status_;
    return result; // the session closes the record from it
}

} // namespace tessaro
