/*
 * Builds the JSON results with their keys already in place, so a command that stops early still
 * gives a document of the full shape. Common sets the shared keys, each builder adds its own, and
 * SetResult fills in the end.
 */
#include "cli/json_result.h"

namespace tessaro::cli {
namespace {

// A null command becomes JSON null, as when no command is known.
Json Common(const char* command)
{
    Json o = Json::object();
    o["command"] = command ? Json(command) : Json();
    o["exitCode"] = nullptr;
    o["error"] = nullptr;
    return o;
}

void AddNulls(Json& o, std::initializer_list<const char*> keys)
{
    for (const char* k : keys)
        o[k] = nullptr;
}

} // namespace

Json ListDocument()
{
    Json o = Common("list");
    AddNulls(o, {"image"});
    o["devices"] = Json::array();
    return o;
}

Json DeviceEntry()
{
    Json o = Json::object();
    AddNulls(o, {"index", "serial", "path", "cpuId", "port", "accessDenied", "identified", "bootLoader", "bios",
                 "biosText", "status", "needsUpdate"});
    return o;
}

Json UpdateDocument()
{
    Json o = Common("update");
    AddNulls(o, {"image", "device", "serial", "path", "cpuId", "port", "bootLoader", "bios", "biosText", "status",
                 "needsUpdate", "outcome", "upToDate", "message"});
    o["blocksWritten"] = 0;
    o["identityConflict"] = false;
    return o;
}

namespace {

// Counts start at 0 and not null, so they can be added to directly.
void AddCounts(Json& o)
{
    for (const char* k : {"written", "current", "failed", "stopped"})
        o[k] = 0;
}

} // namespace

Json UpdateAllDocument()
{
    Json o = Common("update");
    AddNulls(o, {"image"});
    o["devices"] = Json::array();
    AddCounts(o);
    o["units"] = Json::array();
    return o;
}

Json WatchSummaryDocument()
{
    Json o = Common("watch");
    o["summary"] = true;
    AddCounts(o);
    o["units"] = Json::array();
    return o;
}

Json EmptyDocument(std::optional<Command> command, bool all)
{
    // An empty optional equals no command, so it falls through to the bare document at the end, as
    // a command not tested here does.
    if (command == Command::List)
        return ListDocument();
    if (command == Command::Update)
        return all ? UpdateAllDocument() : UpdateDocument();
    if (command == Command::Watch)
        return WatchSummaryDocument();
    return Common(nullptr);
}

void SetResult(Json& document, int exitCode, const std::string& error)
{
    document["exitCode"] = exitCode;
    // An empty text means no error and is written as null, not as "".
    document["error"] = error.empty() ? Json() : Json(error);
}

} // namespace tessaro::cli
