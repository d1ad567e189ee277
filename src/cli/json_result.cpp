#include "cli/json_result.h"

#include <QJsonArray>
#include <QJsonValue>

namespace tessaro::cli {
namespace {

QJsonObject Common(const char* command)
{
    return {{QStringLiteral("command"), command ? QJsonValue(QString::fromLatin1(command)) : QJsonValue()},
            {QStringLiteral("exitCode"), QJsonValue()},
            {QStringLiteral("error"), QJsonValue()}};
}

void AddNulls(QJsonObject& o, std::initializer_list<const char*> keys)
{
    for (const char* k : keys)
        o.insert(QString::fromLatin1(k), QJsonValue());
}

} // namespace

QJsonObject ListDocument()
{
    QJsonObject o = Common("list");
    AddNulls(o, {"image"});
    o.insert(QStringLiteral("devices"), QJsonArray());
    return o;
}

QJsonObject DeviceEntry()
{
    QJsonObject o;
    AddNulls(o, {"index", "serial", "path", "cpuId", "port", "accessDenied", "identified", "bootLoader", "bios",
                 "biosText", "status", "needsUpdate"});
    return o;
}

QJsonObject UpdateDocument()
{
    QJsonObject o = Common("update");
    AddNulls(o, {"image", "device", "serial", "path", "cpuId", "port", "bootLoader", "bios", "biosText", "status", "needsUpdate",
                 "outcome", "upToDate", "message"});
    o.insert(QStringLiteral("blocksWritten"), 0);
    o.insert(QStringLiteral("identityConflict"), false);
    return o;
}

namespace {

void AddCounts(QJsonObject& o)
{
    for (const char* k : {"written", "current", "failed", "stopped"})
        o.insert(QString::fromLatin1(k), 0);
}

} // namespace

QJsonObject UpdateAllDocument()
{
    QJsonObject o = Common("update");
    AddNulls(o, {"image"});
    o.insert(QStringLiteral("devices"), QJsonArray());
    AddCounts(o);
    o.insert(QStringLiteral("units"), QJsonArray());
    return o;
}

QJsonObject WatchSummaryDocument()
{
    QJsonObject o = Common("watch");
    o.insert(QStringLiteral("summary"), true);
    AddCounts(o);
    o.insert(QStringLiteral("units"), QJsonArray());
    return o;
}

QJsonObject EmptyDocument(std::optional<Command> command, bool all)
{
    if (command == Command::List)
        return ListDocument();
    if (command == Command::Update)
        return all ? UpdateAllDocument() : UpdateDocument();
    if (command == Command::Watch)
        return WatchSummaryDocument();
    return Common(nullptr);
}

void SetResult(QJsonObject& document, int exitCode, const QString& error)
{
    document[QStringLiteral("exitCode")] = exitCode;
    document[QStringLiteral("error")] = error.isEmpty() ? QJsonValue() : QJsonValue(error);
}

} // namespace tessaro::cli
