// The placement rules on a window system that has placement flags and minimised and
// maximised positions (as Windows has): what the file holds reaches the window whole,
// and what the window has reaches the file.
#include "app/settings/ini_file.h"
#include "app/settings/placement_rules.h"
#include "settings_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <unistd.h>

namespace tessaro {
namespace {

// Hands out the placement in now and records what the rules apply. The optionals stay empty until
// a call arrives, so a missing call cannot pass for one with zeros.
struct WholePlacementWindow final : PlacementWindow {
    WindowPlacement now;
    std::optional<WindowPlacement> applied;
    std::optional<PlacementState> state;

    PlacementSize DesktopSize() const override { return {1920, 1080}; }
    int PixelsPerInch() const override { return 96; }
    std::vector<PlacementRect> Monitors() const override { return {{0, 0, 1920, 1080}}; }
    WindowPlacement Placement() const override { return now; }
    std::optional<PlacementSize> FixedOuterSize() const override { return PlacementSize{355, 215}; }
    void Apply(const WindowPlacement& p) override { applied = p; }
    void ApplyState(PlacementState s) override { state = s; }
    WindowPlacement PlacementToStore() const override { return now; }
};

TEST(PlacementRules, FlagsAndPositionsGoBothWays)
{
    // The process id keeps test runs going on at the same time out of each other's file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("tessaro-placement-rules-" + std::to_string(::getpid()) + ".ini");
    // NormPos holds left, top, right and bottom: 455-100 = 355 and 335-120 = 215, just the
    // window's fixed outer size, so the rectangle can come back unchanged.
    test::WriteBytes(path, "[Main]\r\nShowCmd=2\r\nFlags=2\r\nPixelsPerInch=96\r\nMinMaxPos=-32000,-32000,-8,-8\r\n"
                           "NormPos=100,120,455,335\r\n");
    {
        IniFile ini;
        ASSERT_TRUE(ini.SetFileName(path));
        WholePlacementWindow window;
        FormPlacement placement(window, ini);
        ASSERT_TRUE(placement.Restore());
        ASSERT_TRUE(window.applied);
        EXPECT_EQ(window.applied->flags, 2);
        EXPECT_EQ(window.applied->minPosition, (PlacementPoint{-32000, -32000}));
        EXPECT_EQ(window.applied->maxPosition, (PlacementPoint{-8, -8}));
        EXPECT_EQ(window.applied->normal, (PlacementRect{100, 120, 455, 335}));
        // ShowCmd=2 arrives through ApplyState, apart from the placement itself.
        EXPECT_EQ(window.state, PlacementState::Minimised);

        // Every value differs from the one loaded, so what is stored can only come from the
        // window.
        window.now = {3, 1, {-1, -1}, {-4, -4}, {10, 20, 365, 235}};
        placement.Store();
    }
    // Keys already present are replaced in place and new ones follow. The positions are stored
    // twice, the second time under names carrying the desktop size.
    EXPECT_EQ(test::ReadBytes(path), "[Main]\r\nShowCmd=3\r\nFlags=1\r\nPixelsPerInch=96\r\n"
                                     "MinMaxPos=-1,-1,-4,-4\r\nNormPos=10,20,365,235\r\nFormVersion=0\r\n"
                                     "MinMaxPos(1920x1080)=-1,-1,-4,-4\r\nNormPos(1920x1080)=10,20,365,235\r\n\r\n");
    std::filesystem::remove(path);
}

} // namespace
} // namespace tessaro
