/*
 * Finds the udev rule file and words the steps that give a user access to the device. FindUdevRule
 * looks first in udev's own folders, then beside the program, then at a fallback path, and the
 * first file found wins. Only a hit in udev's folders is marked active, and PermissionFixSteps
 * uses that mark to decide whether a copy step is needed.
 */
#include "platform/udev_rule.h"

#include "common/program_path.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace tessaro::hid {
namespace {

bool IsFile(const std::filesystem::path& p)
{
    // With an error code, a path that is missing or can't be examined counts as no file instead of
    // throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

} // namespace

std::vector<std::string> UdevRuleFolders()
{
    return {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
            "/lib/udev/rules.d"};
}

UdevRuleLocation FindUdevRule(const std::string& programDir, const std::string& fallback,
                              const std::vector<std::string>& udevFolders)
{
    for (const auto& folder : udevFolders) {
        const auto p = std::filesystem::path(folder) / kUdevRuleName;
        if (IsFile(p))
            return {p.string(), true};
    }
    if (!programDir.empty()) {
        std::error_code ec;
        auto dir = std::filesystem::weakly_canonical(programDir, ec);
        if (ec)
            dir = programDir;
        // The install puts the rule below <prefix>/lib/udev or <prefix>/etc/udev.
        const auto prefix = dir.filename() == "bin" ? dir.parent_path() : dir;
        // A program in /usr/bin gives the prefix /usr, so /usr/lib/udev/rules.d is tried first;
        // outside a bin folder the program's own folder is the prefix.
        for (const char* below : {"lib/udev/rules.d", "etc/udev/rules.d"}) {
            const auto p = prefix / below / kUdevRuleName;
            if (IsFile(p))
                return {p.string(), false};
        }
    }
    if (!fallback.empty() && IsFile(fallback))
        return {fallback, false};
    // An empty path with active false means no rule was found.
    return {};
}

UdevRuleLocation ProgramUdevRule()
{
    const std::string programDir = ProgramPath().parent_path().string();
    std::string fallback;
#if defined(TESSARO_BUILD_TREE) && defined(TESSARO_SOURCE_TREE)
    std::error_code ec;
    const std::string build = std::filesystem::canonical(TESSARO_BUILD_TREE, ec).string();
    const std::string program = programDir.empty() ? std::string()
                                                   : std::filesystem::canonical(programDir, ec).string();
    // The added slash keeps /src/build2 from passing as part of /src/build. The empty checks
    // matter because the second canonical call clears an error left in ec by the first.
    if (!ec && !build.empty() && !program.empty() && (program == build || program.starts_with(build + '/')))
        fallback = TESSARO_SOURCE_TREE "/packaging/" + std::string(kUdevRuleName);
#endif
    return FindUdevRule(programDir, fallback);
}

std::string CurrentUserName()
{
    // A variable set to an empty string is passed over like an unset one.
    for (const char* name : {"USER", "LOGNAME"})
        if (const char* value = std::getenv(name); value != nullptr && *value != 0)
            return value;
    return "USER";
}

std::vector<std::string> PermissionFixSteps(const UdevRuleLocation& rule, const std::string& user)
{
    std::vector<std::string> steps;
    if (!rule.active) {
        // With no file found, the copy command names the bare rule file, which cp then looks for
        // in the current folder.
        const std::string from = rule.path.empty() ? std::string(kUdevRuleName) : rule.path;
        steps.push_back("Install the udev rule: sudo cp " + from + " /etc/udev/rules.d/");
    }
    const std::string at = rule.active ? rule.path : "/etc/udev/rules.d/" + std::string(kUdevRuleName);
    steps.push_back("At the desktop: the rule " + at +
                    " lets the logged-in user open the device; load it with "
                    "\"sudo udevadm control --reload && sudo udevadm trigger\" and plug the device in again.");
    steps.push_back("Over SSH, in CI or as a service (no desktop seat): the rule admits the group plugdev; run "
                    "\"sudo usermod -aG plugdev " +
                    user + "\", then log in again.");
    return steps;
}

} // namespace tessaro::hid
