#include "cli/cli_args.h"

#include "records/record.h"
#include "records/server_address.h"
#include "records/server_push.h"
#include "update/device_lock.h"

#include <cstdlib>

#include <QCommandLineParser>
#include <QDateTime>
#include <QRegularExpression>
#include <QTimeZone>

namespace tessaro::cli {

QString UsageText()
{
    return QStringLiteral(
        "Usage: tessaro-update-cli [--demo] [-v] <command> [options]\n"
        "\n"
        "Brings the Bios of a TESSARO USB device to the version this tool carries.\n"
        "\n"
        "Commands:\n"
        "  list [--identify] [--json]\n"
        "      The matching devices in list order, one serial text per line.\n"
        "      --identify      also each device's position (#N), the boot loader\n"
        "                      version, the Bios version and text, whether the\n"
        "                      device needs an update, its CPU identity and port\n"
        "  update [--serial TEXT | --device N | --port PORT] [--force] [--json]\n"
        "      Identifies one device and writes the Bios when it differs from the\n"
        "      tool's own. Written only when the device then reports that version; a\n"
        "      device that enumerates anew as it leaves its boot loader is awaited\n"
        "      back (same CPU identity, same port) for up to 15 s. After a write the\n"
        "      other devices are identified too: one with the same CPU identity is\n"
        "      named as an identity conflict (one in use elsewhere is passed over).\n"
        "      --serial TEXT   the device to update: an exact match wins, else the\n"
        "                      letter case does not matter; needed when more than\n"
        "                      one device is connected\n"
        "      --device N      the device at position N of the list (from 1), for\n"
        "                      devices whose serial texts cannot be told apart\n"
        "      --port PORT     the device on this USB port (\"1-2.3\": bus, then\n"
        "                      the hub ports), as list --identify shows it\n"
        "      --force         write even when the Bios is already current (only\n"
        "                      after the device was identified)\n"
        "  update --all [--only SERIAL]... [--port PORT]... [--exclude SERIAL]...\n"
        "               [--force] [--json]\n"
        "      Identifies and updates every connected device at once, each on its\n"
        "      own. A line per device as it finishes (on a terminal also a progress\n"
        "      line per device and counters), then a table with one row per unit:\n"
        "      port, serial, CPU identity, Bios before -> after, outcome, seconds.\n"
        "      --only SERIAL   serve only units with this serial text (repeatable)\n"
        "      --port PORT     serve only units on this USB port (repeatable)\n"
        "      --exclude SERIAL  never send a frame to units with this serial text,\n"
        "                      such as the bench's reference unit (repeatable)\n"
        "      --json: one document {\"command\": \"update\",\n"
        "      \"image\", \"devices\": [one result per device, shaped as a single\n"
        "      update's], \"written\", \"current\", \"failed\", \"stopped\",\n"
        "      \"exitCode\", \"error\", \"units\": [one row per unit]}.\n"
        "  watch [--count N] [--only SERIAL]... [--port PORT]... [--exclude SERIAL]...\n"
        "        [--force] [--json]\n"
        "      Runs until Ctrl-C, SIGTERM or SIGHUP (or until N units have finished):\n"
        "      every device present at start and every one plugged in later is\n"
        "      identified and updated when needed, each on its own. A unit is its\n"
        "      chip: a written unit counts as written only when it reports the image's\n"
        "      version, on its node or, enumerated anew, back within 15 s as the same\n"
        "      CPU identity on the same port (update and update --all wait so too);\n"
        "      another identity there, or none in time, failed. Two present units of\n"
        "      one identity are an identity conflict: both reported, neither confirms\n"
        "      the other (\"identityConflict\" in JSON, * in the table). A write not\n"
        "      taken is tried twice per visit, then the unit is left alone until\n"
        "      unplugged. Units that share a\n"
        "      serial text (or have none) are told apart. A unit in use by another\n"
        "      update is tried again each second. On stop, writes in progress end at\n"
        "      a block boundary (\"Update stopped\"); then one row per unit (port,\n"
        "      serial, CPU identity, Bios before -> after, outcome, seconds) and a\n"
        "      summary line counting units written, current, failed and stopped.\n"
        "      --json: one line per finished device (shaped as a single update's\n"
        "      result), then {\"command\": \"watch\", \"summary\": true, \"written\",\n"
        "      \"current\", \"failed\", \"stopped\", \"units\", \"exitCode\", \"error\"}.\n"
        "  history [--serial TEXT] [--cpu-id ID] [--port PORT] [--since TIME]\n"
        "          [--outcome WHAT] [--limit N] [--json | --csv [--raw]]\n"
        "      The kept update attempts, newest first. --since: UTC unless the time\n"
        "      names its zone (2026-12-01, 2026-12-01T08:00:00Z); --outcome: written,\n"
        "      current, failed, stopped, in-use or interrupted (its program ended\n"
        "      without closing the record, or another host's record left open over\n"
        "      an hour); --csv: RFC 4180, UTF-8, a header row, safe for spreadsheets:\n"
        "      a cell that begins with =, +, -, @, tab or CR gets a leading ' so that\n"
        "      no spreadsheet reads it as a formula; --raw: every cell exactly as kept.\n"
        "  history push [--history-server URL]\n"
        "      Sends the records not yet on the history server; says how many wait.\n"
        "\n"
        "Every exchange with a device, identification included, holds the device's\n"
        "lock, waiting up to 1 s for another holder to let go: a device another\n"
        "process is writing gets no frame and is reported as\n"
        "\"<serial> is in use by another update\". Results name each unit's CPU\n"
        "identity and USB port (JSON keys \"cpuId\" and \"port\", null when unknown).\n"
        "\n"
        "Options:\n"
        "  --demo          simulated devices instead of the USB ones\n"
        "  --json          one JSON document on standard output at the end, no progress\n"
        "  -v, --verbose   every frame sent and every answer read, in hex with the\n"
        "                  milliseconds since start, on standard error\n"
        "  -h, --help      this text\n"
        "  --version       the tool version and the Bios version it carries\n"
        "  --history-server URL\n"
        "                  update, watch, history push: also send each record to this\n"
        "                  PostgreSQL server (no password here: ~/.pgpass or PGPASSWORD)\n"
        "  --history-required\n"
        "                  update, watch: write nothing whose record cannot be opened\n"
        "\n"
        "Results go to standard output, progress and messages to standard error.\n"
        "Control characters in texts from a device are shown escaped (\\x1B).\n"
        "\n"
        "Exit codes:\n"
        "  0    update: the Bios was written, or it was already current;\n"
        "       list: at least one matching device\n"
        "  1    the tool cannot run (its embedded Bios image is unusable)\n"
        "  2    bad usage\n"
        "  3    no matching device; the serial or position named is not connected;\n"
        "       several devices are connected and none is named; or the serial\n"
        "       named fits several devices\n"
        "  4    the device refused or failed (the message gives the status text),\n"
        "       it could not be opened, its identification failed, it is in use by\n"
        "       another update, or (list --identify) an identification failed\n"
        "  5    the command succeeded but its result could not be written to\n"
        "       standard output\n"
        "  6    --history-required: a write did not start for want of its record;\n"
        "       history: the history file or the server could not be used\n"
        "  129, 130, 143\n"
        "       hangup, Ctrl-C or termination during the write (128 + signal):\n"
        "       the write stopped at a block boundary, the device stays in its\n"
        "       boot loader and the next update starts over\n"
        "  update --all, watch: 0 when every unit seen ended current (written, or\n"
        "  already current; a unit that failed and then succeeded counts current); 3 (update --all) when none is connected; 4 when any failed;\n"
        "  128 + signal when a write was stopped\n"
        "\n"
        "Records: every update attempt is kept in\n"
        "$XDG_DATA_HOME/tessaro-update/history.sqlite (~/.local/share/...; demo runs:\n"
        "their own file). Environment: TESSARO_HISTORY_FILE (another file),\n"
        "TESSARO_HISTORY_SERVER (the server when --history-server is not given),\n"
        "TESSARO_HISTORY_REQUIRED=1 (as --history-required),\n"
        "TESSARO_HISTORY_SEND_WAIT=SECONDS (how long sending may hold the end of a\n"
        "run, default 2), TESSARO_HISTORY_STALE_AFTER=SECONDS (an open row of another\n"
        "host older than this is shown and sent as interrupted, default 3600).\n"
        "A record end that the file cannot take (a full disk, a lock held by another\n"
        "program) is kept and written as soon as it can, at the latest by the next run.\n"
        "\n"
        "Environment (with --demo):\n"
        "  TESSARO_DEMO_STATE  folder where the simulated devices keep their flash\n"
        "                      between runs\n"
        "  TESSARO_DEMO_FAULT  test hook: \"write-refused\" makes the simulated devices\n"
        "                      refuse the Write Flash of block 5 (0x80C3)\n");
}

QString TryHelpText()
{
    return QStringLiteral("Try 'tessaro-update-cli --help'");
}

namespace {

// What a usage error can still tell: was --json asked for, and which command.
void Salvage(const QStringList& arguments, ParseResult& result)
{
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments.at(i);
        if (a == QLatin1String("--"))
            break;
        if (a == QLatin1String("--json") || a == QLatin1String("-json"))
            result.json = true;
        else if (a == QLatin1String("--all") || a == QLatin1String("-all"))
            result.all = true;
        else if (!result.command && a == QLatin1String("list"))
            result.command = Command::List;
        else if (!result.command && a == QLatin1String("update"))
            result.command = Command::Update;
        else if (!result.command && a == QLatin1String("watch"))
            result.command = Command::Watch;
        else if (!result.command && a == QLatin1String("history"))
            result.command = Command::History;
    }
}

ParseResult Usage(ParseResult result, const QString& error)
{
    result.args.reset();
    result.error = error;
    return result;
}

} // namespace

ParseResult ParseArgs(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption demo(QStringLiteral("demo"));
    const QCommandLineOption json(QStringLiteral("json"));
    const QCommandLineOption verbose(QStringList{QStringLiteral("v"), QStringLiteral("verbose")});
    const QCommandLineOption identify(QStringLiteral("identify"));
    const QCommandLineOption force(QStringLiteral("force"));
    const QCommandLineOption all(QStringLiteral("all"));
    const QCommandLineOption serial(QStringLiteral("serial"), QString(), QStringLiteral("TEXT"));
    const QCommandLineOption device(QStringLiteral("device"), QString(), QStringLiteral("N"));
    const QCommandLineOption port(QStringLiteral("port"), QString(), QStringLiteral("PORT"));
    const QCommandLineOption only(QStringLiteral("only"), QString(), QStringLiteral("SERIAL"));
    const QCommandLineOption exclude(QStringLiteral("exclude"), QString(), QStringLiteral("SERIAL"));
    const QCommandLineOption count(QStringLiteral("count"), QString(), QStringLiteral("N"));
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringLiteral("version"));
    const QCommandLineOption historyServer(QStringLiteral("history-server"), QString(), QStringLiteral("URL"));
    const QCommandLineOption historyRequired(QStringLiteral("history-required"));
    const QCommandLineOption csv(QStringLiteral("csv"));
    const QCommandLineOption raw(QStringLiteral("raw"));
    const QCommandLineOption cpuId(QStringLiteral("cpu-id"), QString(), QStringLiteral("ID"));
    const QCommandLineOption since(QStringLiteral("since"), QString(), QStringLiteral("TIME"));
    const QCommandLineOption outcome(QStringLiteral("outcome"), QString(), QStringLiteral("WHAT"));
    const QCommandLineOption limit(QStringLiteral("limit"), QString(), QStringLiteral("N"));
    parser.addOptions({demo, json, verbose, identify, force, all, serial, device, port, only, exclude, count, help,
                       version, historyServer, historyRequired, csv, raw, cpuId, since, outcome, limit});

    ParseResult result;
    Salvage(arguments, result);
    if (!parser.parse(arguments))
        return Usage(result, parser.errorText());
    CliArgs args;
    args.demo = parser.isSet(demo);
    if (parser.isSet(help)) {
        args.command = Command::Help;
        result.args = args;
        return result;
    }
    if (parser.isSet(version)) {
        args.command = Command::Version;
        result.args = args;
        return result;
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return Usage(result, QStringLiteral("No command given."));
    const QString& name = positional.front();
    if (name == QLatin1String("list")) {
        args.command = Command::List;
    } else if (name == QLatin1String("update")) {
        args.command = Command::Update;
    } else if (name == QLatin1String("watch")) {
        args.command = Command::Watch;
    } else if (name == QLatin1String("history")) {
        args.command = Command::History;
    } else {
        result.command.reset();
        return Usage(result, QStringLiteral("Unknown command \"%1\".").arg(name));
    }
    result.command = args.command;
    qsizetype expected = 1;
    if (args.command == Command::History && positional.size() > 1 && positional.at(1) == QLatin1String("push")) {
        args.historyPush = true;
        expected = 2;
    }
    if (positional.size() > expected)
        return Usage(result, QStringLiteral("Unexpected argument \"%1\".").arg(positional.at(expected)));

    const bool isList = args.command == Command::List;
    const bool isUpdate = args.command == Command::Update;
    const bool isWatch = args.command == Command::Watch;
    const bool many = (isUpdate && parser.isSet(all)) || isWatch;
    const bool isHistory = args.command == Command::History;
    const bool isQuery = isHistory && !args.historyPush;
    const bool writes = isUpdate || isWatch;
    const struct {
        const QCommandLineOption& option;
        bool allowed;
    } perCommand[] = {{identify, isList},
                      {force, writes},
                      {serial, isUpdate || isQuery},
                      {device, isUpdate},
                      {all, isUpdate},
                      {port, isUpdate || isWatch || isQuery},
                      {only, many},
                      {exclude, many},
                      {count, isWatch},
                      {historyServer, writes || args.historyPush},
                      {historyRequired, writes},
                      {csv, isQuery},
                      {raw, isQuery},
                      {cpuId, isQuery},
                      {since, isQuery},
                      {outcome, isQuery},
                      {limit, isQuery},
                      {json, !args.historyPush}};
    for (const auto& p : perCommand) {
        if (parser.isSet(p.option) && !p.allowed)
            return Usage(result, QStringLiteral("Option --%1 does not belong to the command \"%2\".")
                                     .arg(p.option.names().front(), name));
    }

    if (parser.isSet(historyServer)) {
        const QString url = parser.values(historyServer).back();
        // Any user sees a command line in the process list. A text that cannot be
        // read is told so below, quoting none of it: it may hold no password at all.
        if (records::ReadableAddress(url.toStdString()) && records::HasPassword(url.toStdString()))
            return Usage(result, QStringLiteral("Option --history-server must not carry a password: every user "
                                                "can read a command line. Put it in ~/.pgpass (or the file "
                                                "PGPASSFILE names) or in PGPASSWORD."));
        std::string why;
        if (!records::ValidServerUrl(url.toStdString(), why))
            return Usage(result, QStringLiteral("Option --history-server: %1").arg(QString::fromStdString(why)));
        args.historyServer = url;
    } else if (const char* env = std::getenv("TESSARO_HISTORY_SERVER");
               env && *env && (writes || args.historyPush)) {
        // A fault in the address is told at start, not at the first record sent.
        std::string why;
        if (!records::ValidServerUrl(env, why))
            return Usage(result, QStringLiteral("TESSARO_HISTORY_SERVER: %1").arg(QString::fromStdString(why)));
    }
    if (std::string why; (writes || args.historyPush) && !records::SendSettingsValid(why))
        return Usage(result, QString::fromStdString(why));
    if (std::string why; (writes || (isList && parser.isSet(identify))) && !LockWaitSettingValid(why))
        return Usage(result, QString::fromStdString(why));
    args.historyRequired = parser.isSet(historyRequired);
    args.csv = parser.isSet(csv);
    if (args.csv && parser.isSet(json))
        return Usage(result, QStringLiteral("Options --json and --csv cannot be used together."));
    args.csvRaw = parser.isSet(raw);
    if (args.csvRaw && !args.csv)
        return Usage(result, QStringLiteral("Option --raw goes with --csv."));
    if (parser.isSet(cpuId))
        args.cpuId = parser.values(cpuId).back().toUpper();
    if (isQuery && parser.isSet(port))
        args.port = parser.values(port).back();
    if (parser.isSet(since)) {
        const QString text = parser.values(since).back();
        // Qt's ISO parser passes text after a date: the whole argument must be the time.
        static const QRegularExpression iso(QStringLiteral(
            "^\\d{4}-\\d{2}-\\d{2}([T ]\\d{2}:\\d{2}(:\\d{2}(\\.\\d{1,3})?)?(Z|[+-]\\d{2}(:?\\d{2})?)?)?$"));
        // A time without a zone is UTC, as the records keep it.
        QDateTime when = iso.match(text).hasMatch() ? QDateTime::fromString(text, Qt::ISODateWithMs) : QDateTime();
        if (!when.isValid()) {
            const QDate day = QDate::fromString(text, Qt::ISODate);
            if (day.isValid() && text.size() == 10)
                when = QDateTime(day, QTime(0, 0), QTimeZone::utc());
        } else if (when.timeSpec() == Qt::LocalTime) {
            when.setTimeZone(QTimeZone::utc());
        }
        if (!when.isValid())
            return Usage(result, QStringLiteral("Option --since needs a time like 2026-12-01 or "
                                                "2026-12-01T08:00:00Z, not \"%1\".").arg(text));
        args.sinceMs = when.toMSecsSinceEpoch();
    }
    if (parser.isSet(outcome)) {
        QString what = parser.values(outcome).back();
        if (what == QLatin1String("in-use"))
            what = QStringLiteral("in use");
        args.outcome = records::OutcomeFromName(what.toStdString());
        if (!args.outcome)
            return Usage(result, QStringLiteral("Option --outcome takes written, current, failed, stopped, in-use "
                                                "or interrupted, not \"%1\".").arg(parser.values(outcome).back()));
    }
    if (parser.isSet(limit)) {
        bool ok = false;
        const int n = parser.values(limit).back().toInt(&ok);
        if (!ok || n < 1)
            return Usage(result, QStringLiteral("Option --limit needs a number from 1 on, not \"%1\".")
                                     .arg(parser.values(limit).back()));
        args.limit = n;
    }
    args.json = parser.isSet(json);
    args.verbose = parser.isSet(verbose);
    args.identify = parser.isSet(identify);
    args.force = parser.isSet(force);
    if (parser.isSet(serial) && parser.isSet(device))
        return Usage(result, QStringLiteral("Options --serial and --device cannot be used together."));
    args.all = parser.isSet(all);
    if (args.all && (parser.isSet(serial) || parser.isSet(device)))
        return Usage(result, QStringLiteral("Option --all takes no --serial or --device."));
    args.ports = parser.values(port);
    args.only = parser.values(only);
    args.exclude = parser.values(exclude);
    for (const QStringList* list : {&args.ports, &args.only, &args.exclude})
        if (list->contains(QString()))
            return Usage(result, QStringLiteral("Options --port, --only and --exclude need a value."));
    if (!args.all && isUpdate && !args.ports.isEmpty()) {
        if (args.ports.size() > 1)
            return Usage(result, QStringLiteral("Option --port is given more than once."));
        if (parser.isSet(serial) || parser.isSet(device))
            return Usage(result, QStringLiteral("Option --port takes no --serial or --device."));
    }
    if (parser.isSet(count)) {
        const QStringList values = parser.values(count);
        bool ok = false;
        const int n = values.back().toInt(&ok);
        if (values.size() > 1 || !ok || n < 1)
            return Usage(result, QStringLiteral("Option --count needs one number of units from 1 on."));
        args.count = n;
    }
    if (parser.isSet(serial)) {
        const QStringList values = parser.values(serial);
        if (values.size() > 1)
            return Usage(result, QStringLiteral("Option --serial is given more than once."));
        if (values.front().isEmpty())
            return Usage(result, QStringLiteral("Option --serial needs a serial text."));
        args.serial = values.front();
    }
    if (parser.isSet(device)) {
        const QStringList values = parser.values(device);
        if (values.size() > 1)
            return Usage(result, QStringLiteral("Option --device is given more than once."));
        bool ok = false;
        const int n = values.front().toInt(&ok);
        if (!ok || n < 1)
            return Usage(result, QStringLiteral("Option --device needs a list position from 1 on, not \"%1\".")
                                     .arg(values.front()));
        args.device = n;
    }
    result.args = args;
    return result;
}

} // namespace tessaro::cli
