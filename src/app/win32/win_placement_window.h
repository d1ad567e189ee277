#pragma once
// The window placement's rules (placement_rules.h) on a Win32 window: the numbers
// are the window's own placement (GetWindowPlacement / SetWindowPlacement), so the
// file holds what a Windows placement holds, in workspace coordinates.
#include "app/settings/placement_rules.h"

#include <windows.h>

#include <optional>
#include <vector>

namespace tessaro::win32 {

class WinPlacementWindow final : public PlacementWindow {
public:
    // `window` is made before the rules run and outlives this object's use.
    explicit WinPlacementWindow(HWND window = nullptr) : window_(window) {}
    void SetWindow(HWND window) { window_ = window; }

    // The virtual screen: all monitors.
    PlacementSize DesktopSize() const override;
    // The screen's logical pixels per inch.
    int PixelsPerInch() const override;
    // Each monitor's full area, moved into the workspace coordinates the placement uses.
    std::vector<PlacementRect> Monitors() const override;
    WindowPlacement Placement() const override;
    // The window's frame as it is: the main window is of one size.
    std::optional<PlacementSize> FixedOuterSize() const override;
    // SetWindowPlacement with the window left hidden: it shows later, in its state.
    void Apply(const WindowPlacement& placement) override;
    void ApplyState(PlacementState state) override { state_ = state; }
    WindowPlacement PlacementToStore() const override { return Placement(); }

    // The state the rules chose (normal until they ran).
    PlacementState State() const { return state_; }
    // Shows the window for the first time in that state.
    void ShowInState() const;

private:
    HWND window_;
    PlacementState state_ = PlacementState::Normal;
};

} // namespace tessaro::win32
