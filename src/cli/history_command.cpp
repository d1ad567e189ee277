/*
 * Prints the kept update attempts as text, JSON or CSV, or pushes the pending ones to a server; it
 * also builds the recorder that update runs use. RunHistory opens the store, lets changes kept
 * from earlier runs go in, and then either pushes or reads the records through a callback. The
 * callback formats one record with Line, JsonRow or CsvRow, writes it, and returns false to end
 * the reading once output has failed. Such a failure stays in console.outError, while store and
 * server failures come back as kExitRecord.
 */
#include "cli/history_command.h"

#include "cli/device_choice.h"
#include "cli/exit_codes.h"
#include "cli/json_text.h"
#include "cli/text.h"
#include "records/history_store.h"
#include "records/kept_changes.h"
#include "records/server_push.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace tessaro::cli {
namespace {

using records::Record;

// 2025-12-16T12:00:00.123Z; empty for a time outside the years 0 to 9999, which the
// form cannot write.
std::string UtcText(std::int64_t ms)
{
    using namespace std::chrono;
    const sys_time<milliseconds> t{milliseconds(ms)};
    // floor rounds towards the past, so times before 1970 keep the right day and a time of day
    // that is not negative: -1 ms gives 1969-12-31T23:59:59.999Z.
    const auto day = floor<days>(t);
    const year_month_day ymd{day};
    if (int(ymd.year()) < 0 || int(ymd.year()) > 9999)
        return {};
    const hh_mm_ss hms{t - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(ymd.year()), unsigned(ymd.month()),
                  unsigned(ymd.day()), int(hms.hours().count()), int(hms.minutes().count()), int(hms.seconds().count()),
                  int(hms.subseconds().count()));
    return text;
}

// A negative code means that there is none and gives an empty text. 26 gives 0x001A; a code above
// 0xFFFF is printed with all its digits.
std::string StatusCode(int code)
{
    if (code < 0)
        return {};
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", unsigned(code));
    return text;
}

// A record without an outcome reads as running here, while the JSON form gives null and the CSV
// form an empty cell.
std::string Outcome(const Record& r)
{
    return r.outcome ? std::string(records::OutcomeName(*r.outcome)) : std::string("running");
}

// Kept text as the terminal gets it: bytes that are not UTF-8 become U+FFFD.
std::string Text(const std::string& kept)
{
    return ValidUtf8(kept);
}

// A spreadsheet program reads a cell that begins with one of these as a formula (or
// a DDE command): a leading ' makes it text, as the OWASP guidance on CSV injection
// describes.
bool LooksLikeFormula(const std::string& text)
{
    return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

// The formula mark is added before the quoting, so it ends up inside the quotes: =A1,"x" becomes
// "'=A1,""x""". The test looks only at the first character, so a plain -5 also becomes '-5 unless
// raw is set.
std::string CsvField(const std::string& kept, bool raw)
{
    std::string text = !raw && LooksLikeFormula(kept) ? "'" + kept : kept;
    if (text.find_first_of(",\"\r\n") == std::string::npos)
        return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

// A JSON string of kept text: bytes that are not UTF-8 become U+FFFD, as in every other document.
void AppendJsonString(std::string& out, const std::string& kept)
{
    // Pure ASCII is already valid UTF-8, so the usual text is read in place without a copy. The
    // repaired copy has to live as long as the reference that may point to it.
    const bool ascii = std::all_of(kept.begin(), kept.end(), [](char c) { return (unsigned char)c < 0x80; });
    const std::string text = ascii ? std::string() : ValidUtf8(kept);
    const std::string& utf8 = ascii ? kept : text;
    out += '"';
    // Unsigned matters: as a signed char, the bytes of a multi-byte character would be negative
    // and fall under the control character test below.
    for (unsigned char c : utf8) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
            if (c < 0x20) {
                char u[8];
                std::snprintf(u, sizeof u, "\\u%04x", c);
                out += u;
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

// A record of the JSON document, written straight to text: a million rows would
// spend most of their time building documents.
std::string JsonRow(const Record& r)
{
    std::string o = "{";
    const auto key = [&](const char* name) {
        // A size of 1 means that only the opening brace is there, so the first key gets no comma.
        // Names are not escaped and must be plain literals.
        if (o.size() > 1)
            o += ',';
        o += '"';
        o += name;
        o += "\":";
    };
    const auto text = [&](const char* name, const std::string& value) {
        key(name);
        AppendJsonString(o, value);
    };
    // An absent value becomes null instead of dropping the key, so each row carries the same keys.
    const auto number = [&](const char* name, std::optional<double> value) {
        key(name);
        o += value ? Shortest(*value) : "null";
    };
    // The keys go out in alphabetical order; a new one belongs at its place in it.
    text("biosAfter", r.biosAfter);
    text("biosBefore", r.biosBefore);
    number("blocksWritten", r.blocksWritten);
    text("bootLoader", r.bootVersion);
    text("cpuId", r.cpuId);
    key("ended");
    // Quoted without escaping, because UtcText gives only digits, punctuation, T and Z. An attempt
    // that has not ended gives null, while an end outside the writable years gives an empty
    // string.
    o += r.endedMs ? "\"" + UtcText(*r.endedMs) + "\"" : "null";
    key("forced");
    o += r.forced ? "true" : "false";
    // A negative generation stands for an unknown one and becomes null, as a negative status code
    // does further down.
    number("generation", r.generation < 0 ? std::nullopt : std::optional<double>(r.generation));
    text("host", r.host);
    text("id", r.id);
    key("identityConflict");
    o += r.identityConflict ? "true" : "false";
    text("imageVersion", r.imageVersion);
    key("outcome");
    if (r.outcome)
        AppendJsonString(o, std::string(records::OutcomeName(*r.outcome)));
    else
        o += "null";
    text("port", r.port);
    number("seconds", r.seconds);
    text("serial", r.serial);
    text("started", UtcText(r.startedMs));
    number("statusCode", r.statusCode < 0 ? std::nullopt : std::optional<double>(r.statusCode));
    text("statusText", r.statusText);
    text("toolVersion", r.toolVersion);
    text("usbSerial", r.usbSerial);
    text("user", r.user);
    return o + "}";
}

// One line per record; texts from devices escaped, as everywhere on the terminal.
std::string Line(const Record& r)
{
    std::vector<std::string> parts{UtcText(r.startedMs), Outcome(r), Escaped(Text(r.serial))};
    // The USB serial is shown only where it adds something, that is when it differs from the
    // serial already on the line.
    if (!r.usbSerial.empty() && r.usbSerial != r.serial)
        parts.push_back("USB " + Escaped(Text(r.usbSerial)));
    parts.push_back("cpu " + (r.cpuId.empty() ? std::string("-") : Text(r.cpuId)));
    if (!r.port.empty())
        parts.push_back("port " + Escaped(Text(r.port)));
    // An unknown earlier version shows as a question mark, so a line can read "Bios ? -> 1.20";
    // without a later version the arrow is left out too.
    std::string bios = Escaped(Text(r.biosBefore.empty() ? "?" : r.biosBefore));
    if (!r.biosAfter.empty())
        bios += " -> " + Escaped(Text(r.biosAfter));
    parts.push_back("Bios " + bios);
    if (r.identityConflict)
        parts.push_back("identity conflict");
    if (r.forced)
        parts.push_back("forced");
    if (r.blocksWritten > 0)
        parts.push_back(std::to_string(r.blocksWritten) + " blocks");
    if (r.seconds)
        parts.push_back(Fixed(*r.seconds, 1) + " s");
    if (r.statusCode >= 0)
        parts.push_back(StatusCode(r.statusCode));
    if (!r.statusText.empty())
        parts.push_back(Escaped(Text(r.statusText)));
    parts.push_back(Text(r.id));
    return Join(parts, "  ");
}

// CSV and JSON are file formats: UTF-8 whatever the locale, bytes exactly as kept.
// False once standard output has failed (a closed pipe): the rest is not read.
bool Raw(const Console& console, const std::string& bytes, bool flush)
{
    // Cleared so that a value left by some earlier call is not taken for the cause of this
    // failure.
    errno = 0;
    std::fwrite(bytes.data(), 1, bytes.size(), console.out);
    if (flush)
        std::fflush(console.out);
    if (std::ferror(console.out)) {
        // The first failure is kept, as later writes to the same stream would only blur its cause.
        // EIO stands in when the library left no errno.
        console.outError = console.outError ? console.outError : (errno ? errno : EIO);
        return false;
    }
    return true;
}

// Reports on standard error and, with --json, still writes a whole document with an empty record
// list, so a script can parse the output of a failed command. It must not be used once part of a
// JSON document is out, or two documents would run together.
int Fail(const Console& console, const CliArgs& args, const std::string& message)
{
    console.Err("tessaro-update-cli: " + message);
    if (args.json) {
        Json document = Json::object();
        document["command"] = "history";
        document["records"] = Json::array();
        document["exitCode"] = kExitRecord;
        document["error"] = message;
        console.Json(document);
    }
    return kExitRecord;
}

} // namespace

std::string JsonRecord(const Record& record)
{
    return JsonRow(record);
}

std::string CsvHeader()
{
    // The names have to stay in the order of the fields in CsvRow, since nothing but position ties
    // the two together.
    return "id,started,ended,host,user,tool_version,image_version,cpu_id,serial,port,boot_loader,generation,"
           "bios_before,bios_after,forced,outcome,status_code,status_text,blocks_written,seconds,usb_serial,identity_"
           "conflict\r\n";
}

std::string CsvRow(const Record& r, bool raw)
{
    const std::string fields[] = {
        r.id,
        UtcText(r.startedMs),
        r.endedMs ? UtcText(*r.endedMs) : std::string(),
        r.host,
        r.user,
        r.toolVersion,
        r.imageVersion,
        r.cpuId,
        r.serial,
        r.port,
        r.bootVersion,
        r.generation < 0 ? std::string() : std::to_string(r.generation),
        r.biosBefore,
        r.biosAfter,
        r.forced ? "yes" : "no",
        r.outcome ? std::string(records::OutcomeName(*r.outcome)) : std::string(),
        StatusCode(r.statusCode),
        r.statusText,
        std::to_string(r.blocksWritten),
        r.seconds ? Fixed(*r.seconds, 3) : std::string(),
        r.usbSerial,
        r.identityConflict ? "yes" : "no",
    };
    std::string row;
    for (const std::string& f : fields) {
        // The address test tells the first field from the later ones. Testing for an empty row
        // alone would lose a comma when the first cell is empty, and would shift each later cell
        // one column to the left.
        if (!row.empty() || &f != &fields[0])
            row += ',';
        row += CsvField(f, raw);
    }
    return row + "\r\n";
}

std::string HistoryServer(const CliArgs& args)
{
    // An option that was given wins even when it is empty, so the environment is not asked then.
    if (args.historyServer)
        return *args.historyServer;
    const char* env = std::getenv("TESSARO_HISTORY_SERVER");
    return env ? env : "";
}

std::unique_ptr<records::StoreRecorder> MakeRecorder(const CliArgs& args, const Console& console,
                                                     const std::string& imageVersion)
{
    records::RecorderSetup setup;
    setup.file = records::HistoryFilePath(args.demo);
    setup.toolVersion = TESSARO_TOOL_VERSION;
    setup.imageVersion = imageVersion;
    setup.server = HistoryServer(args);
    // Either source can demand the history; neither can lift the other's demand.
    setup.required = args.historyRequired || records::HistoryRequiredByEnvironment();
    // Takes the stream pointer and not the console, whose reference could dangle if the recorder
    // outlives it. The stream itself has to stay open as long as warnings can come.
    setup.warn = [err = console.err](const std::string& text) {
        Console c;
        c.err = err;
        c.Err("tessaro-update-cli: warning: " + Escaped(ValidUtf8(text)));
    };
    return std::make_unique<records::StoreRecorder>(std::move(setup));
}

int RunHistory(const CliArgs& args, const Console& console)
{
    const auto path = records::HistoryFilePath(args.demo);
    if (path.empty())
        return Fail(console, args, "no place for the history file (neither XDG_DATA_HOME nor HOME is set)");
    std::string error;
    auto store = records::HistoryStore::Open(
        path, error, args.historyPush ? records::HistoryStore::Use::Shared : records::HistoryStore::Use::Read);
    if (!store)
        return Fail(console, args, ValidUtf8(error));
    // The setting is in seconds and is scaled to milliseconds here; the push options below take it
    // unscaled.
    store->SetStaleAfter(records::StaleAfterSetting() * 1000);
    // Record ends an earlier run could not write go in first, where the file is free.
    if (records::WriteKept(*store, error) < 0 || !error.empty())
        console.Err("tessaro-update-cli: warning: changes kept from an earlier run: " + Escaped(ValidUtf8(error)));
    // The same string serves the reads below, where the text of a mere warning must not pass for
    // the cause of a later failure.
    error.clear();

    if (args.historyPush) {
        const std::string server = HistoryServer(args);
        if (server.empty())
            return Fail(console, args,
                        "no history server: give --history-server URL or set "
                        "TESSARO_HISTORY_SERVER");
        records::PushOptions options;
        options.staleAfterS = records::StaleAfterSetting();
        const records::PushResult pushed = records::PushPending(*store, server, options);
        // A connection text can carry a password, so messages show only its redacted form.
        const std::string shown = ValidUtf8(records::Redacted(server));
        // Rows the server refused are named with its reason; the rest went on.
        for (const auto& refused : pushed.refused)
            console.Err("tessaro-update-cli: the history server refused record " + ValidUtf8(refused.id) +
                        " (kept in the history file, not sent again): " + Escaped(ValidUtf8(refused.reason)));
        std::string ignored;
        // The count comes from the store and not from this push's own list. If it cannot be read,
        // the summary just leaves that part out; its error is ignored on purpose, as the push
        // result matters more.
        const auto setAside = store->Refused(ignored);
        const std::string summary = "Sent " + std::to_string(pushed.sent) + " records to " + shown + "; " +
                                    std::to_string(pushed.waiting) + " waiting" +
                                    (setAside && !setAside->empty()
                                         ? "; " + std::to_string(setAside->size()) + " refused by the server"
                                         : std::string()) +
                                    ".";
        // The summary is printed after a failure too, because records may have been sent before
        // it.
        if (!pushed.ok) {
            console.Err("tessaro-update-cli: " + Escaped(ValidUtf8(pushed.error)));
            console.Out(summary);
            return kExitRecord;
        }
        console.Out(summary);
        return kExitOk;
    }

    records::Filter filter;
    if (args.serial)
        filter.serial = *args.serial;
    if (args.cpuId)
        filter.cpuId = *args.cpuId;
    if (args.port)
        filter.port = *args.port;
    filter.sinceMs = args.sinceMs;
    filter.outcome = args.outcome;
    filter.limit = args.limit;
    const std::string failed = "history file " + ValidUtf8(path.string()) + ": ";

    // Each row is written as it is read: the first shows at once, memory stays flat
    // however long the history, and a reader that stops early (| head) ends it.
    bool first = true;
    bool ok;
    if (args.json) {
        // The shape of the one document, written in pieces.
        if (!Raw(console, "{\n    \"command\": \"history\",\n    \"records\": [", false))
            return kExitOk;
        ok = store->Each(
            filter,
            [&](const Record& r) {
                const std::string row = (first ? "\n        " : ",\n        ") + JsonRow(r);
                const bool flush = first;
                first = false;
                return Raw(console, row, flush);
            },
            error);
        // Asked before ok: once output has failed, there is no one to read the rest of the
        // document. The failure stays in console.outError for the caller, hence kExitOk.
        if (console.outError)
            return kExitOk;
        const std::string message = ok ? std::string() : failed + ValidUtf8(error);
        if (!ok)
            console.Err("tessaro-update-cli: " + message);
        // The document is closed even when reading broke off midway, so the rows already out
        // remain valid JSON, with exitCode 6 and the message behind them. Without any rows the
        // list closes on the same line as [].
        Raw(console,
            std::string(first ? "" : "\n    ") + "],\n    \"exitCode\": " + std::to_string(ok ? kExitOk : kExitRecord) +
                ",\n    \"error\": " + (ok ? std::string("null") : JsonString(message)) + "\n}\n",
            true);
        return ok ? kExitOk : kExitRecord;
    }
    if (args.csv) {
        if (!Raw(console, CsvHeader(), false))
            return kExitOk;
        ok = store->Each(
            filter,
            [&](const Record& r) {
                const bool flush = first;
                first = false;
                return Raw(console, CsvRow(r, args.csvRaw), flush);
            },
            error);
        std::fflush(console.out);
    } else {
        ok = store->Each(
            filter,
            [&](const Record& r) {
                console.Out(Line(r));
                // Out returns nothing here; its failure shows in outError, and false then ends the
                // reading.
                return console.outError == 0;
            },
            error);
    }
    if (!ok)
        return Fail(console, args, failed + ValidUtf8(error));
    return kExitOk;
}

} // namespace tessaro::cli
