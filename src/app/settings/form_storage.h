#pragma once
#include <QMargins>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace tessaro {

class IniFile;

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
    int showCmd = 1;            // 1 normal, 2 minimised, 3 maximised
    int flags = 0;              // no placement flags on this platform
    QPoint minPosition{-1, -1}; // minimised and maximised positions do not exist here
    QPoint maxPosition{-1, -1};
    // The outer frame (title bar and borders included, as the window system reports
    // them) in the normal state, as a Windows placement holds it, so files move between
    // builds. Where there is no frame (no window manager), frame and client area coincide.
    PlacementRect normal;
};

// What the placement needs to know about the screens and the window. Tests supply
// fixed facts; SystemPlacementScreen() asks Qt.
class PlacementScreen {
public:
    virtual ~PlacementScreen() = default;
    // Size of the area spanning all monitors, in device pixels.
    virtual QSize DesktopSize() const = 0;
    // Pixels per inch of the primary screen's device pixels, the density the file's
    // numbers are in.
    virtual int PixelsPerInch() const = 0;
    // Monitors in the window's (device-independent) coordinates.
    virtual std::vector<QRect> Monitors() const = 0;
    // Device pixels per device-independent pixel of the primary screen. The file holds
    // device pixels, as a Windows placement does, so a program-wide scale factor
    // (QT_SCALE_FACTOR) does not move or resize the window between runs.
    virtual double DevicePixelRatio() const { return 1.0; }
    // The window's placement now; by default read from the widget itself.
    virtual WindowPlacement Placement(const QWidget& window) const;
};

// The screens as QGuiApplication reports them.
class QtPlacementScreen : public PlacementScreen {
public:
    QSize DesktopSize() const override;
    int PixelsPerInch() const override;
    std::vector<QRect> Monitors() const override;
    double DevicePixelRatio() const override;
};

const PlacementScreen& SystemPlacementScreen();

// Keeps a window's state, normal rectangle and position in section "Main" of the
// settings file:
//   FormVersion=0, ShowCmd, Flags, PixelsPerInch, MinMaxPos(WxH), MinMaxPos, NormPos(WxH),
//   NormPos, positions as "%d,%d,%d,%d" and (WxH) the desktop size when written.
// Usage: Restore() once before the window is first shown (before its show handler work);
// Store() when a close goes ahead, or from the window's destructor when it never closed.
class FormPlacementStorage {
public:
    FormPlacementStorage(QWidget& window, IniFile& ini, const PlacementScreen& screen = SystemPlacementScreen());
    ~FormPlacementStorage();
    FormPlacementStorage(const FormPlacementStorage&) = delete;
    FormPlacementStorage& operator=(const FormPlacementStorage&) = delete;

    // Applies the stored placement as far as it is usable. A value that is no integer
    // stops restoring; its message goes to the IniFile's error hook, false is returned,
    // and the placement then counts as not restored. A minimised start leaves the window
    // normal and minimises it from the event loop, once it has been shown.
    bool Restore();
    // Writes "FormVersion" and, when Restore() succeeded, the whole placement; the file is
    // rewritten once at the end.
    void Store();
    bool Restored() const { return restored_; }

    // "(%dx%d)" for the current desktop.
    std::string DesktopSuffix() const;

private:
    std::string RestoreSteps();
    std::string PositionText(const std::string& name, const std::string& suffix);
    bool OnMonitor(int x, int y) const;
    // The outer frame the window has, or last had, in the normal state.
    PlacementRect NormalFrame() const;
    void NoteNormalFrame();

    // Follows the window while it is shown in the normal state: a maximised or
    // full-screen window's own frame and normal geometry say little about its normal frame.
    class Tracker : public QObject {
    public:
        explicit Tracker(FormPlacementStorage& storage) : storage_(storage) {}
        bool eventFilter(QObject* watched, QEvent* event) override;

    private:
        FormPlacementStorage& storage_;
    };

    QWidget& window_;
    IniFile& ini_;
    const PlacementScreen& screen_;
    bool restored_ = false;
    std::optional<QRect> normalFrame_;   // seen while shown normal
    std::optional<QRect> appliedFrame_;  // applied from the file, before it was shown
    std::optional<QMargins> normalMargins_;
    std::unique_ptr<Tracker> tracker_;
};

} // namespace tessaro
