#pragma once
// Where the udev rule that lets users open TESSARO devices is, found when the
// program runs (an install may be moved, staged or made with another prefix than
// the build was configured for), and the steps that give a user access.
#include <string>
#include <vector>

namespace tessaro::hid {

inline constexpr char kUdevRuleName[] = "70-tessaro-update.rules";

struct UdevRuleLocation {
    std::string path;    // the rule file; empty when none was found
    bool active = false; // in a folder udev reads, so loading it is all that is left
};

// The folders udev reads rules from, in its order of precedence.
std::vector<std::string> UdevRuleFolders();

// Looks for the rule: in the folders udev reads (`udevFolders`, by default
// UdevRuleFolders()), then where an install under the running program's prefix
// put it (programDir is the folder of the executable, <prefix>/bin), then
// `fallback` (the source tree's copy for a program run from its build tree).
UdevRuleLocation FindUdevRule(const std::string& programDir, const std::string& fallback = {},
                              const std::vector<std::string>& udevFolders = UdevRuleFolders());

// The rule for the running program: FindUdevRule
// from the program's folder, with the source tree's copy as the fallback when the
// program runs from its build tree.
UdevRuleLocation ProgramUdevRule();

// The name of the user the program runs as, for the usermod step.
std::string CurrentUserName();

// The fix, one step a line: install the rule if it is not active, load it and
// replug at the desktop; without a desktop seat (SSH, CI, a service) join the
// group plugdev and log in again.
std::vector<std::string> PermissionFixSteps(const UdevRuleLocation& rule, const std::string& user);

} // namespace tessaro::hid
