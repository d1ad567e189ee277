#pragma once
// The main window's placement in section "Main" of the settings file, apart from any
// toolkit: which stored values are usable, the state the window opens in, and what
// is written when it closes. Each window system lends its window through
// PlacementWindow; the numbers and their order in the file are the same for all.
//   FormVersion=0, ShowCmd, Flags, PixelsPerInch, MinMaxPos(WxH), MinMaxPos, NormPos(WxH),
//   NormPos, positions as "%d,%d,%d,%d" and (WxH) the desktop size when written.
#include <optional>
#include <string>
#include <vector>

namespace tessaro {

class IniFile;

struct PlacementPoint {
    int x = 0;
    int y = 0;
    bool operator==(const PlacementPoint&) const = default;
};

struct PlacementSize {
    int width = 0;
    int height = 0;
    bool operator==(const PlacementSize&) const = default;
};

// A rectangle as the placement keeps it: right and bottom lie just outside, as in a
// Windows RECT.
struct PlacementRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const PlacementRect&) const = default;
};

// A window placement in the numbers the settings file stores.
struct WindowPlacement {
    int showCmd = 1;                    // 1 normal, 2 minimised, 3 maximised
    int flags = 0;                      // the Windows placement flags; none where there are none
    PlacementPoint minPosition{-1, -1}; // -1: the system chooses, or there is no such position
    PlacementPoint maxPosition{-1, -1};
    // The outer frame (title bar and borders included) in the normal state, as a
    // Windows placement holds it, so files move between builds.
    PlacementRect normal;
};

// The states a stored "ShowCmd" can open the window in.
enum class PlacementState { Normal, Minimised, Maximised };

// What the rules need of one window and the screens it is on.
class PlacementWindow {
public:
    virtual ~PlacementWindow() = default;
    // Size of the area spanning all monitors, in device pixels (the file's).
    virtual PlacementSize DesktopSize() const = 0;
    // Pixels per inch of the device pixels the file's numbers are in.
    virtual int PixelsPerInch() const = 0;
    // Monitors in the window's coordinates.
    virtual std::vector<PlacementRect> Monitors() const = 0;
    // Device pixels per window coordinate: the file holds device pixels, so a
    // program-wide scale factor neither moves nor resizes the window between runs.
    virtual double DevicePixelRatio() const { return 1.0; }
    // The window's placement now, in window coordinates.
    virtual WindowPlacement Placement() const = 0;
    // The outer size a window of fixed size keeps wherever it is put (its frame
    // included as far as known); none for a window the user may resize.
    virtual std::optional<PlacementSize> FixedOuterSize() const = 0;
    // Applies the stored placement, in window coordinates, before the first show: its
    // normal frame, and its flags and minimised and maximised positions where the
    // window system has them (SetWindowPlacement). The show state comes after.
    virtual void Apply(const WindowPlacement& placement) = 0;
    // The state the window opens in. A minimised start shows the window normal first
    // and minimises it once it is shown.
    virtual void ApplyState(PlacementState state) = 0;
    // What is stored when the window closes: its normal frame, whatever state it is
    // in, in window coordinates.
    virtual WindowPlacement PlacementToStore() const = 0;
};

// Restore() once before the window is first shown (before its show handler's work);
// Store() when a close goes ahead, or when the window goes without having closed.
class FormPlacement {
public:
    FormPlacement(PlacementWindow& window, IniFile& ini) : window_(window), ini_(ini) {}

    // Applies the stored placement as far as it is usable. A value that is no integer
    // stops restoring; its message goes to the IniFile's error hook, false is returned,
    // and the placement then counts as not restored.
    bool Restore();
    // Writes "FormVersion" and, when Restore() succeeded, the whole placement; the file
    // is rewritten once at the end.
    void Store();
    bool Restored() const { return restored_; }

    // "(%dx%d)" for the current desktop.
    std::string DesktopSuffix() const;

private:
    std::string RestoreSteps();
    std::string PositionText(const std::string& name, const std::string& suffix);
    bool OnMonitor(int x, int y) const;

    PlacementWindow& window_;
    IniFile& ini_;
    bool restored_ = false;
};

} // namespace tessaro
