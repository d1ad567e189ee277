#pragma once
// The command line of tessaro-update-cli: a command, its options and the global ones.
#include "update/update_recorder.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessaro {
class UpdateRecorder;
}

namespace tessaro::cli {

enum class Command { List, Update, Watch, History, Help, Version };

struct CliArgs {
    Command command = Command::Help;
    bool demo = false;                 // simulated devices instead of the USB ones
    bool json = false;                 // one JSON document at the end, no progress
    bool verbose = false;              // every frame and answer on standard error
    bool identify = false;             // list: identify each device
    bool force = false;                // update, watch: write even a current Bios
    bool all = false;                  // update: every listed device at once
    std::optional<std::string> serial; // update: the device to pick by serial text
    std::optional<int> device;         // update: the device to pick by list position (from 1)
    std::vector<std::string> ports;    // update: the unit on this USB port; --all, watch: only units on these ports
    std::vector<std::string> only;     // update --all, watch: only units with these serial texts
    std::vector<std::string> exclude;  // update --all, watch: units with these serial texts get no frame at all
    std::optional<int> count;          // watch: ends once this many units have finished

    // Records of update attempts.
    std::optional<std::string> historyServer; // update, watch, history push: PostgreSQL URL, without password
    bool historyRequired = false;             // update, watch: no write without its record
    bool historyPush = false;                 // history push: send the pending records
    bool csv = false;                         // history: CSV with a header row
    bool csvRaw = false;                      // history --csv: cells exactly as kept, not made safe for spreadsheets
    std::optional<std::string> cpuId, port;   // history filters (and --serial); port: --port of history
    std::optional<std::int64_t> sinceMs;      // history: started at or after, UTC milliseconds
    std::optional<RecordOutcome> outcome;     // history: only the rows that ended so
    std::optional<int> limit;                 // history: at most this many, newest first
    UpdateRecorder* recorder = nullptr;       // where update attempts are kept; the program sets it
};

struct ParseResult {
    std::optional<CliArgs> args; // set when the arguments make sense
    std::string error;           // why not, otherwise: one line
    // Known even when the arguments make no sense, so that a usage error can be
    // answered in the form asked for.
    bool json = false;
    std::optional<Command> command;
    bool all = false; // --all was given: update --all has its own document
};

// `arguments` starts with the program name, each as the system gives it (UTF-8 on
// Linux; a Windows main passes its wide command line converted to UTF-8).
ParseResult ParseArgs(const std::vector<std::string>& arguments);

// The --help text: commands, options, exit codes and environment variables.
std::string UsageText();
// The second line of every usage error.
std::string TryHelpText();

} // namespace tessaro::cli
