#pragma once
// One kept update attempt, as the history file and the server hold it.
#include "update/update_recorder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessaro::records {

struct Record {
    std::string id;                      // a UUID, lower-case, without braces
    std::int64_t startedMs = 0;          // UTC, milliseconds since 1970
    std::optional<std::int64_t> endedMs; // none while open or when cut short
    std::string host, user, toolVersion, imageVersion;
    std::string cpuId, serial, port; // serial: the unit's 8-bit text, in UTF-8
    std::string usbSerial;           // the exact USB serial string (UTF-8); empty when not known
    bool identityConflict = false;   // another present unit reported the same CPU identity
    std::string bootVersion;
    int generation = -1;
    std::string biosBefore, biosAfter;
    bool forced = false;
    std::optional<RecordOutcome> outcome; // none while the attempt runs
    int statusCode = -1;
    std::string statusText;
    int blocksWritten = 0;
    std::optional<double> seconds;
    std::int64_t revision = 1; // grows with every change; the server keeps the newest
};

// "written", "current", "failed", "stopped", "in use", "interrupted".
std::string_view OutcomeName(RecordOutcome outcome);
std::optional<RecordOutcome> OutcomeFromName(std::string_view name);

} // namespace tessaro::records
