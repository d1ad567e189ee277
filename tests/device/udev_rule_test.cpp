// Where the permission hints find the udev rule: decided when the program runs,
// from the folders udev reads and the running program's own prefix.
#include "platform/udev_rule.h"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <filesystem>
#include <fstream>

namespace tessaro::test {
namespace {

namespace fs = std::filesystem;

struct RuleCase {
    const char* name;
    const char* ruleAt; // below the temporary root; null: nowhere
    bool active;        // expected: found in a folder udev reads
};

void PrintTo(const RuleCase& c, std::ostream* os)
{
    *os << c.name;
}

class UdevRuleSearch : public ::testing::TestWithParam<RuleCase> {};

TEST_P(UdevRuleSearch, FindsTheRuleThatIsThere)
{
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    const fs::path root = tmp.path().toStdString();
    // A staged or moved install: the program in <root>/opt/t/bin, udev reading <root>/etc and <root>/lib.
    const fs::path program = root / "opt/t/bin";
    fs::create_directories(program);
    const std::vector<std::string> udevFolders{(root / "etc/udev/rules.d").string(),
                                               (root / "lib/udev/rules.d").string()};
    std::string expected;
    if (GetParam().ruleAt) {
        const fs::path rule = root / GetParam().ruleAt / hid::kUdevRuleName;
        fs::create_directories(rule.parent_path());
        std::ofstream(rule) << "# rule\n";
        expected = rule.string();
    }
    const auto found = hid::FindUdevRule(program.string(), {}, udevFolders);
    EXPECT_EQ(found.path, expected);
    EXPECT_EQ(found.active, GetParam().active);

    const auto steps = hid::PermissionFixSteps(found, "alice");
    std::string all;
    for (const auto& s : steps)
        all += s + "\n";
    EXPECT_NE(all.find("usermod -aG plugdev alice"), std::string::npos) << all;
    EXPECT_NE(all.find("udevadm control --reload"), std::string::npos) << all;
    // A rule udev does not read yet is installed first; one it reads is named where it is.
    EXPECT_EQ(all.find("sudo cp ") != std::string::npos, !GetParam().active) << all;
    if (GetParam().active) {
        EXPECT_NE(all.find(expected), std::string::npos) << all;
    }
}

INSTANTIATE_TEST_SUITE_P(, UdevRuleSearch,
                         ::testing::Values(RuleCase{"AdminFolder", "etc/udev/rules.d", true},
                                           RuleCase{"DistributionFolder", "lib/udev/rules.d", true},
                                           RuleCase{"BelowTheProgramsPrefix", "opt/t/lib/udev/rules.d", false},
                                           RuleCase{"Nowhere", nullptr, false}),
                         [](const auto& instance) { return std::string(instance.param.name); });

// This test runs from the build tree, so the rule is an installed one or the source
// tree's copy.
TEST(ProgramUdevRule, FromTheBuildTreeIsAnInstalledRuleOrTheSourceTreesCopy)
{
    const auto rule = hid::ProgramUdevRule();
    if (!rule.active) {
        EXPECT_EQ(rule.path, TESSARO_TEST_SOURCE_TREE "/packaging/" + std::string(hid::kUdevRuleName));
    }
    EXPECT_TRUE(fs::is_regular_file(rule.path)) << rule.path;
}

} // namespace
} // namespace tessaro::test
