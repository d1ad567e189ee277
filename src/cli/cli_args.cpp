#include "cli/cli_args.h"

#include "records/record.h"
#include "records/server_address.h"
#include "records/server_push.h"
#include "update/device_lock.h"

#include "cli/text.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>

namespace tessaro::cli {

std::string UsageText()
{
    return std::string("Usage: tessaro-update-cli [--demo] [-v] <command> [options]\n"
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
                       "  already current; a unit that failed and then succeeded counts current); 3 (update --all) "
                       "when none is connected; 4 when any failed;\n"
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

std::string TryHelpText()
{
    return "Try 'tessaro-update-cli --help'";
}

namespace {

bool Is(const std::vector<std::string>& list, const std::string& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

// What a usage error can still tell: was --json asked for, and which command.
void Salvage(const std::vector<std::string>& arguments, ParseResult& result)
{
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--")
            break;
        if (a == "--json" || a == "-json")
            result.json = true;
        else if (a == "--all" || a == "-all")
            result.all = true;
        else if (!result.command && a == "list")
            result.command = Command::List;
        else if (!result.command && a == "update")
            result.command = Command::Update;
        else if (!result.command && a == "watch")
            result.command = Command::Watch;
        else if (!result.command && a == "history")
            result.command = Command::History;
    }
}

ParseResult Usage(ParseResult result, const std::string& error)
{
    result.args.reset();
    result.error = error;
    return result;
}

// The options: switches, and those that take a value (the next argument, or after '=').
// "v" and "h" are the short forms of "verbose" and "help".
const char* const kSwitches[] = {"demo", "json", "v",       "verbose",          "identify", "force", "all",
                                 "h",    "help", "version", "history-required", "csv",      "raw"};
const char* const kValued[] = {"serial",         "device", "port",  "only",    "exclude", "count",
                               "history-server", "cpu-id", "since", "outcome", "limit"};

template <std::size_t N>
bool Among(const char* const (&names)[N], const std::string& name)
{
    return std::any_of(std::begin(names), std::end(names), [&](const char* n) { return name == n; });
}

// The arguments in the one form the parser below reads: every option as --name or
// --name=value, then "--" and the positional arguments. Scripts have always been able
// to write -json for --json and to give an option's value as the next argument
// whatever it looks like; those rules, and the texts of their errors, are kept here.
struct Tokens {
    std::vector<std::string> options;
    std::vector<std::string> positional;
    std::string error; // the first value given wrongly or missing
    std::vector<std::string> unknown;
};

// CLI11 reads some values as syntax of its own ("--name=" as a name still waiting,
// "[a,b]" as two values, quotes): every value and positional argument goes through
// it as "v" and its bytes in hex, and comes out exactly as given.
std::string Sealed(const std::string& value)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out = "v";
    for (const unsigned char c : value) {
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    return out;
}

std::string Unsealed(const std::string& sealed)
{
    const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    std::string out;
    for (std::size_t i = 1; i + 1 < sealed.size(); i += 2)
        out += char(nibble(sealed[i]) << 4 | nibble(sealed[i + 1]));
    return out;
}

Tokens Tokenize(const std::vector<std::string>& arguments)
{
    Tokens t;
    bool positionalOnly = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (positionalOnly || a.size() < 2 || a[0] != '-') {
            t.positional.push_back(Sealed(a));
            continue;
        }
        if (a == "--") {
            positionalOnly = true;
            continue;
        }
        const std::size_t dashes = a[1] == '-' ? 2 : 1;
        std::string name = a.substr(dashes);
        std::optional<std::string> value;
        if (const std::size_t eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const std::string typed = a.substr(0, dashes) + name;
        if (name == "v")
            name = "verbose";
        else if (name == "h")
            name = "help";
        if (Among(kSwitches, name)) {
            if (value) {
                if (t.error.empty())
                    t.error = "Unexpected value after '" + typed + "'.";
                continue;
            }
            t.options.push_back("--" + name);
        } else if (Among(kValued, name)) {
            if (!value) {
                if (i + 1 >= arguments.size()) {
                    if (t.error.empty())
                        t.error = "Missing value after '" + typed + "'.";
                    continue;
                }
                value = arguments[++i];
            }
            t.options.push_back("--" + name + "=" + Sealed(*value));
        } else {
            t.unknown.push_back(name);
        }
    }
    return t;
}

// --since: a date, or a date and time, UTC unless it names its zone; the epoch
// milliseconds, or none when the text is no such time.
std::optional<std::int64_t> SinceMs(const std::string& text)
{
    static const std::regex iso(
        R"(^(\d{4})-(\d{2})-(\d{2}))"
        R"((?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,3}))?)?(Z|([+-])(\d{2})(?::?(\d{2}))?)?)?$)");
    std::smatch m;
    if (!std::regex_match(text, m, iso))
        return std::nullopt;
    const auto number = [&](int k) { return m[k].matched ? std::stoi(m[k].str()) : 0; };
    using namespace std::chrono;
    const year_month_day day{year(number(1)), month(unsigned(number(2))), std::chrono::day(unsigned(number(3)))};
    if (!day.ok() || number(1) < 1)
        return std::nullopt;
    const int hour = number(4), minute = number(5), second = number(6);
    int ms = 0;
    if (m[7].matched) {
        std::string fraction = m[7].str();
        fraction.resize(3, '0');
        ms = std::stoi(fraction);
    }
    // 24:00 is the end of the day: the next one's midnight.
    const bool endOfDay = hour == 24 && minute == 0 && second == 0 && ms == 0;
    if ((hour > 23 && !endOfDay) || minute > 59 || second > 59)
        return std::nullopt;
    std::int64_t offsetMinutes = 0;
    if (m[9].matched) {
        const int h = number(10), mm = number(11);
        if (h > 23 || mm > 59)
            return std::nullopt;
        offsetMinutes = (m[9].str() == "-" ? -1 : 1) * (h * 60 + mm);
    }
    const std::int64_t days = sys_days(day).time_since_epoch().count();
    return ((days * 24 + hour) * 60 + minute - offsetMinutes) * 60000 + std::int64_t(second) * 1000 + ms;
}

} // namespace

ParseResult ParseArgs(const std::vector<std::string>& rawArguments)
{
    // Text that is not UTF-8 is shown with U+FFFD, as anywhere else.
    std::vector<std::string> arguments;
    for (const std::string& a : rawArguments)
        arguments.push_back(ValidUtf8(a));

    ParseResult result;
    Salvage(arguments, result);
    Tokens tokens = Tokenize(arguments);
    if (!tokens.error.empty())
        return Usage(result, tokens.error);
    if (!tokens.unknown.empty())
        return Usage(result, tokens.unknown.size() == 1 ? "Unknown option '" + tokens.unknown.front() + "'."
                                                        : "Unknown options: " + Join(tokens.unknown, ", ") + ".");

    CLI::App parser;
    parser.set_help_flag();
    parser.allow_extras(false);
    std::map<std::string, CLI::Option*> switches;
    for (const char* name : kSwitches)
        if (std::string(name).size() > 1)
            switches[name] = parser.add_flag(std::string("--") + name);
    std::map<std::string, std::vector<std::string>> values;
    for (const char* name : kValued)
        parser.add_option(std::string("--") + name, values[name])
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    std::vector<std::string> positional;
    parser.add_option("positional", positional);
    // CLI11 reads its vector from the back.
    std::vector<std::string> reversed = tokens.options;
    reversed.push_back("--");
    reversed.insert(reversed.end(), tokens.positional.begin(), tokens.positional.end());
    std::reverse(reversed.begin(), reversed.end());
    try {
        parser.parse(reversed);
    } catch (const CLI::ParseError& e) {
        return Usage(result, e.what()); // every option is known and shaped by now
    }
    for (auto& [name, given] : values)
        for (std::string& value : given)
            value = Unsealed(value);
    for (std::string& value : positional)
        value = Unsealed(value);
    const auto isSet = [&](const std::string& name) {
        return switches.count(name) ? switches[name]->count() > 0 : !values[name].empty();
    };
    const auto last = [&](const std::string& name) { return values[name].back(); };

    CliArgs args;
    args.demo = isSet("demo");
    if (isSet("help")) {
        args.command = Command::Help;
        result.args = args;
        return result;
    }
    if (isSet("version")) {
        args.command = Command::Version;
        result.args = args;
        return result;
    }

    if (positional.empty())
        return Usage(result, "No command given.");
    const std::string& name = positional.front();
    if (name == "list") {
        args.command = Command::List;
    } else if (name == "update") {
        args.command = Command::Update;
    } else if (name == "watch") {
        args.command = Command::Watch;
    } else if (name == "history") {
        args.command = Command::History;
    } else {
        result.command.reset();
        return Usage(result, "Unknown command \"" + name + "\".");
    }
    result.command = args.command;
    std::size_t expected = 1;
    if (args.command == Command::History && positional.size() > 1 && positional[1] == "push") {
        args.historyPush = true;
        expected = 2;
    }
    if (positional.size() > expected)
        return Usage(result, "Unexpected argument \"" + positional[expected] + "\".");

    const bool isList = args.command == Command::List;
    const bool isUpdate = args.command == Command::Update;
    const bool isWatch = args.command == Command::Watch;
    const bool many = (isUpdate && isSet("all")) || isWatch;
    const bool isHistory = args.command == Command::History;
    const bool isQuery = isHistory && !args.historyPush;
    const bool writes = isUpdate || isWatch;
    const struct {
        const char* option;
        bool allowed;
    } perCommand[] = {{"identify", isList},
                      {"force", writes},
                      {"serial", isUpdate || isQuery},
                      {"device", isUpdate},
                      {"all", isUpdate},
                      {"port", isUpdate || isWatch || isQuery},
                      {"only", many},
                      {"exclude", many},
                      {"count", isWatch},
                      {"history-server", writes || args.historyPush},
                      {"history-required", writes},
                      {"csv", isQuery},
                      {"raw", isQuery},
                      {"cpu-id", isQuery},
                      {"since", isQuery},
                      {"outcome", isQuery},
                      {"limit", isQuery},
                      {"json", !args.historyPush}};
    for (const auto& p : perCommand) {
        if (isSet(p.option) && !p.allowed)
            return Usage(result,
                         std::string("Option --") + p.option + " does not belong to the command \"" + name + "\".");
    }

    if (isSet("history-server")) {
        const std::string url = last("history-server");
        // Any user sees a command line in the process list. A text that cannot be
        // read is told so below, quoting none of it: it may hold no password at all.
        if (records::ReadableAddress(url) && records::HasPassword(url))
            return Usage(result, "Option --history-server must not carry a password: every user "
                                 "can read a command line. Put it in ~/.pgpass (or the file "
                                 "PGPASSFILE names) or in PGPASSWORD.");
        std::string why;
        if (!records::ValidServerUrl(url, why))
            return Usage(result, "Option --history-server: " + why);
        args.historyServer = url;
    } else if (const char* env = std::getenv("TESSARO_HISTORY_SERVER"); env && *env && (writes || args.historyPush)) {
        // A fault in the address is told at start, not at the first record sent.
        std::string why;
        if (!records::ValidServerUrl(env, why))
            return Usage(result, "TESSARO_HISTORY_SERVER: " + why);
    }
    if (std::string why; (writes || args.historyPush) && !records::SendSettingsValid(why))
        return Usage(result, why);
    if (std::string why; (writes || (isList && isSet("identify"))) && !LockWaitSettingValid(why))
        return Usage(result, why);
    args.historyRequired = isSet("history-required");
    args.csv = isSet("csv");
    if (args.csv && isSet("json"))
        return Usage(result, "Options --json and --csv cannot be used together.");
    args.csvRaw = isSet("raw");
    if (args.csvRaw && !args.csv)
        return Usage(result, "Option --raw goes with --csv.");
    if (isSet("cpu-id"))
        args.cpuId = Upper(last("cpu-id"));
    if (isQuery && isSet("port"))
        args.port = last("port");
    if (isSet("since")) {
        const std::string text = last("since");
        args.sinceMs = SinceMs(text);
        if (!args.sinceMs)
            return Usage(result, "Option --since needs a time like 2026-12-01 or "
                                 "2026-12-01T08:00:00Z, not \"" +
                                     text + "\".");
    }
    if (isSet("outcome")) {
        const std::string what = last("outcome");
        args.outcome = records::OutcomeFromName(what == "in-use" ? "in use" : what);
        if (!args.outcome)
            return Usage(result, "Option --outcome takes written, current, failed, stopped, in-use "
                                 "or interrupted, not \"" +
                                     what + "\".");
    }
    if (isSet("limit")) {
        const std::optional<int> n = ParseInt(last("limit"));
        if (!n || *n < 1)
            return Usage(result, "Option --limit needs a number from 1 on, not \"" + last("limit") + "\".");
        args.limit = n;
    }
    args.json = isSet("json");
    args.verbose = isSet("verbose");
    args.identify = isSet("identify");
    args.force = isSet("force");
    if (isSet("serial") && isSet("device"))
        return Usage(result, "Options --serial and --device cannot be used together.");
    args.all = isSet("all");
    if (args.all && (isSet("serial") || isSet("device")))
        return Usage(result, "Option --all takes no --serial or --device.");
    args.ports = values["port"];
    args.only = values["only"];
    args.exclude = values["exclude"];
    for (const std::vector<std::string>* list : {&args.ports, &args.only, &args.exclude})
        if (Is(*list, std::string()))
            return Usage(result, "Options --port, --only and --exclude need a value.");
    if (!args.all && isUpdate && !args.ports.empty()) {
        if (args.ports.size() > 1)
            return Usage(result, "Option --port is given more than once.");
        if (isSet("serial") || isSet("device"))
            return Usage(result, "Option --port takes no --serial or --device.");
    }
    if (isSet("count")) {
        const std::optional<int> n = ParseInt(last("count"));
        if (values["count"].size() > 1 || !n || *n < 1)
            return Usage(result, "Option --count needs one number of units from 1 on.");
        args.count = n;
    }
    if (isSet("serial")) {
        const std::vector<std::string>& given = values["serial"];
        if (given.size() > 1)
            return Usage(result, "Option --serial is given more than once.");
        if (given.front().empty())
            return Usage(result, "Option --serial needs a serial text.");
        args.serial = given.front();
    }
    if (isSet("device")) {
        const std::vector<std::string>& given = values["device"];
        if (given.size() > 1)
            return Usage(result, "Option --device is given more than once.");
        const std::optional<int> n = ParseInt(given.front());
        if (!n || *n < 1)
            return Usage(result, "Option --device needs a list position from 1 on, not \"" + given.front() + "\".");
        args.device = n;
    }
    result.args = args;
    return result;
}

} // namespace tessaro::cli
