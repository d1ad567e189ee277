#include "update/result_amendments.h"

#include "update/bios_updater.h"

namespace tessaro {

void WrittenUnitBack(UpdateResult& write, const Identification& back, UpdateRecorder* recorder)
{
    write.found = back;
    write.identifiedAfter = back.answered;
    write.upToDate = back.answered && back.upToDate;
    write.biosAfter = back.biosVersion;
    const std::string why = NotConfirmedText(write, back);
    if (why.empty()) {
        write.outcome = UpdateOutcome::Written;
        write.step = FailedStep::None;
        write.message.clear();
        write.status = "Bios is up to date";
    } else {
        write.outcome = UpdateOutcome::Failed;
        write.step = FailedStep::Confirmation;
        write.message = why;
        write.status = why;
    }
    if (recorder && !write.recordId.empty())
        recorder->Returned(write.recordId, RecordEndOf(write));
}

bool IdentityConflictFound(UpdateResult& result, UpdateRecorder* recorder)
{
    if (result.identityConflict)
        return false;
    result.identityConflict = true;
    if (recorder && !result.recordId.empty())
        recorder->IdentityConflict(result.recordId);
    return true;
}

void RecordUnitOfItsOwn(UpdateResult& result, const RecordStart& start, UpdateRecorder* recorder)
{
    if (!recorder || !result.recordId.empty())
        return;
    std::string error; // a current unit is left as it is either way: its record is best effort
    const std::string id = recorder->Open(start, error);
    if (id.empty())
        return;
    result.recordId = id;
    recorder->Close(id, RecordEndOf(result));
}

} // namespace tessaro
