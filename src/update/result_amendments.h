#pragma once
// The two ways a finished unit's result changes after its run ended, each made here
// once: the result's fields that every output renders and its record change together,
// so that no front end amends one without the other. `ReturnRules` decides when
// either applies; the front ends then only render the amended result.
#include <string>

namespace tessaro {

struct Identification;
struct RecordStart;
struct UpdateResult;
class UpdateRecorder;

// A write whose unit left unidentified came back as `back` tells (the rules matched
// it): written when the same chip reports the image's Bios, failed otherwise. Its
// record, closed as failed when the unit left, ends as the amended result does.
void WrittenUnitBack(UpdateResult& write, const Identification& back, UpdateRecorder* recorder);

// Another present unit reports the CPU identity of `result`'s unit: the result and
// its record name the conflict. False, and nothing recorded again, when the result
// named it already.
bool IdentityConflictFound(UpdateResult& result, UpdateRecorder* recorder);

// A unit found current whose record was held back, as it might have been a written
// unit back on a new node, is a unit of its own after all: its record is written
// now, as `result` ended, and the result names it. Nothing when it has one already.
void RecordUnitOfItsOwn(UpdateResult& result, const RecordStart& start, UpdateRecorder* recorder);

} // namespace tessaro
