#pragma once
// One device's run of `update --all` or `watch` as the command line reports it:
// the same document, outcome, message and exit code as a single `update`.
#include "cli/json_text.h"
#include "update/device_worker.h"

#include <string>

namespace tessaro::cli {

// Json's moves are noexcept; the check takes the invariant check inside them for a throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct RunDescription {
    Json document;        // the shape of a single update's result
    std::string outcome;  // the result's outcome name: "written", "current", "failed", "stopped" or "in use"
    std::string message;  // one line, starting with the serial text
    std::string line;     // the message with the unit's CPU identity and port, for a terminal
    int exitCode = 0;     // what a single update of this device would have returned
    bool current = false; // the device ends with the image's Bios (written or already so)
};

// The unit's identity as JSON keys "cpuId" and "port", null when not known.
void AddUnit(Json& o, const UnitIdentity& unit);
// What an identification read, as JSON keys "bootLoader", "bios" and "biosText",
// null for what it did not read.
void AddFound(Json& o, const Identification& found);
// A value as JSON: null when it was not read.
Json Known(const std::string& value);
// The status panel's two-line messages on one line, as UTF-8.
std::string OneLine(const std::string& text);

// What a single update of this result returns: 0 written or current, 6 a write held
// back for want of its record, 128 + the signal for a write a signal stopped, else 4.
int ExitCodeOf(const UpdateResult& result);

RunDescription DescribeRun(const DeviceRunReport& report, const std::string& imageVersion);

// What a run of several devices returns: 128 + the signal when one stopped a
// write, else 4 when any device failed, else 0.
struct Tally;

int CombinedExitCode(const Tally& tally);

} // namespace tessaro::cli
