#pragma once
// The JSON documents of --json: one shape per command, every key always present
// (null where nothing is known), on success and on every failure alike.
#include "cli/cli_args.h"

#include <QJsonObject>

#include <optional>

namespace tessaro::cli {

// Keys of every document: "command" ("list", "update", "watch" or null when the command is
// not known), "exitCode", "error" (null on success).
// list: + "image", "devices" (array of DeviceEntry).
QJsonObject ListDocument();
// One device of `list`: "index" (its position, from 1, as --device takes it),
// "serial", "path", "accessDenied", "identified", "bootLoader", "bios",
// "biosText", "status", "needsUpdate".
QJsonObject DeviceEntry();
// update: + "image", "device" (position), "serial", "path", "bootLoader", "bios",
// "biosText", "status", "needsUpdate", "outcome" (written, skipped, failed,
// stopped), "blocksWritten", "upToDate", "message".
QJsonObject UpdateDocument();
// The document of `command`, or the common keys alone.
QJsonObject EmptyDocument(std::optional<Command> command);

// Sets "exitCode" and "error" (null for none).
void SetResult(QJsonObject& document, int exitCode, const QString& error);

} // namespace tessaro::cli
