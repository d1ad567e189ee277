// The window placement's numbers on a real Win32 window, under Wine on the test's
// virtual X display (1024x768, no taskbar moving the workspace).
#include "app/win32/win_main_view.h"
#include "app/win32/win_placement_window.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace tessaro::win32 {
namespace {

class WinPlacement : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(view.Create("TESSARO Update v1.A"));
        placement.SetWindow(view.Handle());
    }
    PlacementSize Outer() const
    {
        RECT r;
        GetWindowRect(view.Handle(), &r);
        return {r.right - r.left, r.bottom - r.top};
    }

    TWinMainView view;
    WinPlacementWindow placement;
};

TEST_F(WinPlacement, TheScreensFacts)
{
    EXPECT_EQ(placement.DesktopSize(), (PlacementSize{1024, 768}));
    EXPECT_EQ(placement.PixelsPerInch(), 96);
    const auto monitors = placement.Monitors();
    ASSERT_EQ(monitors.size(), 1u);
    EXPECT_EQ(monitors[0], (PlacementRect{0, 0, 1024, 768}));
    EXPECT_EQ(placement.FixedOuterSize(), Outer());
}

// The stored frame moves the hidden window and keeps its size; the state comes
// with the first show, and what is stored is the normal frame in any state.
TEST_F(WinPlacement, AppliedHiddenThenShownInItsState)
{
    const PlacementSize size = Outer();
    WindowPlacement stored;
    stored.normal = {200, 150, 200 + size.width + 40, 150 + size.height + 30}; // another size: not taken
    placement.Apply(stored);
    EXPECT_FALSE(IsWindowVisible(view.Handle()));
    const PlacementRect moved{200, 150, 200 + size.width, 150 + size.height};
    EXPECT_EQ(placement.Placement().normal, moved);
    EXPECT_EQ(placement.Placement().showCmd, SW_SHOWNORMAL);

    placement.ApplyState(PlacementState::Minimised);
    placement.ShowInState();
    EXPECT_TRUE(IsIconic(view.Handle()));
    const WindowPlacement toStore = placement.PlacementToStore();
    EXPECT_EQ(toStore.showCmd, SW_SHOWMINIMIZED);
    EXPECT_EQ(toStore.normal, moved);

    ShowWindow(view.Handle(), SW_RESTORE);
    RECT r;
    GetWindowRect(view.Handle(), &r);
    EXPECT_EQ((PlacementRect{r.left, r.top, r.right, r.bottom}), moved);
}

} // namespace
} // namespace tessaro::win32
