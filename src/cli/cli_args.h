#pragma once
// The command line of tessaro-update-cli: a command, its options and the global ones.
#include <QString>
#include <QStringList>

#include <optional>

namespace tessaro::cli {

enum class Command { List, Update, Watch, Help, Version };

struct CliArgs {
    Command command = Command::Help;
    bool demo = false;     // simulated devices instead of the USB ones
    bool json = false;     // one JSON document at the end, no progress
    bool identify = false; // list: identify each device
    bool force = false;    // update, watch: write even a current Bios
    bool all = false;      // update: every listed device at once
    std::optional<QString> serial; // update: the device to pick
};

struct ParseResult {
    std::optional<CliArgs> args; // set when the arguments make sense
    QString error;               // why not, otherwise
};

// `arguments` starts with the program name, as QCoreApplication::arguments().
ParseResult ParseArgs(const QStringList& arguments);

// The --help text: commands, options, exit codes and environment variables.
QString UsageText();

} // namespace tessaro::cli
