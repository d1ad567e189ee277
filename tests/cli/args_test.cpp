/*
 * Checks the command-line parser with two tables of argument lists, one that must parse and one
 * that must fail. Each row is turned into a full argument vector, traced so that a failure names
 * its command line, and passed to ParseArgs. Accepted rows are compared with the expected fields.
 * Rejected rows must give no arguments and a one-line error, yet still tell the command and
 * whether JSON was asked for.
 */
#include "cli/cli_args.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tessaro::cli {
namespace {

// Puts a program name at index 0, as main receives it, so a row's own first word lands at index 1.
// The rejection test relies on that position.
std::vector<std::string> Argv(std::initializer_list<const char*> args)
{
    std::vector<std::string> list{"tessaro-update-cli"};
    for (const char* a : args)
        list.push_back(a);
    return list;
}

std::string Joined(const std::vector<std::string>& argv)
{
    std::string text;
    for (const std::string& a : argv)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

struct Accepted {
    // Does not own its elements: they live only as long as the case table built from the braces,
    // so a copy must not outlive that table.
    std::initializer_list<const char*> args;
    Command command;
    bool demo, json, identify, force;
    const char* serial; // nullptr: none
    // The rows are filled by position, so a new field belongs at the end with a default, which
    // lets the existing rows stand unchanged.
    bool verbose = false;
    std::optional<int> device = std::nullopt;
};

TEST(CliArgs, AcceptsEachCommandWithItsOptions)
{
    const Accepted cases[] = {
        {{"list"}, Command::List, false, false, false, false, nullptr},
        {{"--demo", "list", "--identify", "--json"}, Command::List, true, true, true, false, nullptr},
        {{"list", "--demo"}, Command::List, true, false, false, false, nullptr},
        {{"update"}, Command::Update, false, false, false, false, nullptr},
        {{"update", "--serial", "Tessaro 7", "--force", "--json"},
         Command::Update,
         false,
         true,
         false,
         true,
         "Tessaro 7"},
        {{"update", "--serial=ABC"}, Command::Update, false, false, false, false, "ABC"},
        {{"--help"}, Command::Help, false, false, false, false, nullptr},
        {{"bogus", "-h"}, Command::Help, false, false, false, false, nullptr},
        {{"--version", "--demo"}, Command::Version, true, false, false, false, nullptr},
        {{"-v", "update", "--device", "2"}, Command::Update, false, false, false, false, nullptr, true, 2},
        {{"list", "--verbose"}, Command::List, false, false, false, false, nullptr, true},
        // A value is taken as given, whatever it looks like.
        {{"update", "--serial", "[a,b]"}, Command::Update, false, false, false, false, "[a,b]"},
        {{"update", "--serial=\"q\" 'r'"}, Command::Update, false, false, false, false, "\"q\" 'r'"},
        {{"update", "--serial", "--json"}, Command::Update, false, false, false, false, "--json"},
        {{"-json", "update", "-serial", "-"}, Command::Update, false, true, false, false, "-"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> argv = Argv(c.args);
        SCOPED_TRACE(Joined(argv));
        const ParseResult r = ParseArgs(argv);
        // Must be an ASSERT, since the lines below dereference the result; a failure here also
        // skips the remaining rows.
        ASSERT_TRUE(r.args) << r.error;
        EXPECT_EQ(r.args->command, c.command);
        EXPECT_EQ(r.args->demo, c.demo);
        // For these two commands only the command and demo columns are compared; whatever the row
        // says further on is not checked.
        if (c.command == Command::Help || c.command == Command::Version)
            continue;
        EXPECT_EQ(r.args->json, c.json);
        EXPECT_EQ(r.args->identify, c.identify);
        EXPECT_EQ(r.args->force, c.force);
        EXPECT_EQ(r.args->verbose, c.verbose);
        EXPECT_EQ(r.args->device, c.device);
        EXPECT_EQ(r.args->serial.has_value(), c.serial != nullptr);
        // A null pointer stands for no serial and cannot be compared with a string.
        if (c.serial) {
            EXPECT_EQ(*r.args->serial, c.serial);
        }
    }
}

TEST(CliArgs, RejectsWhatMakesNoSense)
{
    const std::initializer_list<const char*> cases[] = {
        {},                  // no command
        {"frobnicate"},      // unknown command
        {"list", "extra"},   // stray argument
        {"list", "--force"}, // option of another command
        {"list", "--serial", "X"},
        {"update", "--identify"},
        {"update", "--serial"}, // value missing
        {"update", "--serial", ""},
        {"update", "--serial", "A", "--serial", "B"},
        {"update", "--bogus", "--json"},
        {"update", "--device", "0"},
        {"update", "--device", "two"},
        {"update", "--device", "1", "--device", "2"},
        {"update", "--device", "1", "--serial", "X", "--json"},
        {"list", "--device", "1"},
        {"frobnicate", "--json"},
    };
    for (const auto& args : cases) {
        const std::vector<std::string> argv = Argv(args);
        SCOPED_TRACE(Joined(argv));
        const ParseResult r = ParseArgs(argv);
        EXPECT_FALSE(r.args);
        EXPECT_FALSE(r.error.empty());
        EXPECT_EQ(r.error.find('\n'), std::string::npos) << "one line";
        // Enough survives to answer in the form asked for.
        EXPECT_EQ(r.json, std::find(argv.begin(), argv.end(), "--json") != argv.end());
        // Looks only at the first word, so a row here must put its command before its options.
        // With {"list", "--force"} the command is still reported; with {"frobnicate", "--json"} it
        // is not, though JSON is. The size check covers the empty row, whose vector holds just the
        // program name.
        const bool known = argv.size() > 1 && (argv[1] == "list" || argv[1] == "update");
        EXPECT_EQ(r.command.has_value(), known);
    }
}

} // namespace
} // namespace tessaro::cli
