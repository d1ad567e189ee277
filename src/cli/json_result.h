#pragma once
// The JSON documents of --json: one shape per command, every key always present
// (null where nothing is known), on success and on every failure alike.
#include "cli/cli_args.h"
#include "cli/json_text.h"

#include <optional>

namespace tessaro::cli {

// Keys of every document: "command" ("list", "update", "watch" or null when the command is
// not known), "exitCode", "error" (null on success).
// list: + "image", "devices" (array of DeviceEntry).
Json ListDocument();
// One device of `list`: "index" (its position, from 1, as --device takes it),
// "serial", "path", "accessDenied", "identified", "bootLoader", "bios",
// "biosText", "status", "needsUpdate".
Json DeviceEntry();
// update: + "image", "device" (position), "serial", "path", "bootLoader", "bios",
// "biosText", "status", "needsUpdate", "outcome" (written, current, failed,
// stopped, in use), "blocksWritten", "upToDate", "identityConflict", "message".
Json UpdateDocument();
// update --all: + "image", "devices" (array of update documents), "written", "current",
// "failed", "stopped".
Json UpdateAllDocument();
// The last line of watch: + "summary" (true), "written", "current", "failed", "stopped".
Json WatchSummaryDocument();
// The document of `command` (of update --all when `all`), or the common keys alone, so
// that a usage error answers in the shape of the command that was asked for.
Json EmptyDocument(std::optional<Command> command, bool all = false);

// Sets "exitCode" and "error" (null for none).
void SetResult(Json& document, int exitCode, const std::string& error);

} // namespace tessaro::cli
