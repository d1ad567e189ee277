#pragma once
// The window placement's rules (placement_rules.h) on a Qt widget.
#include "app/settings/placement_rules.h"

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
    // The window's placement now; by default read from the widget itself. There are
    // no minimised and maximised positions and no placement flags here.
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

// A Qt widget as the placement rules see it. The normal frame is the outer frame as
// the window system reports it; where there is no frame (no window manager), frame
// and client area coincide. It follows the widget while it is shown normal, since a
// maximised or full-screen window's own frame says little about its normal one.
class QtPlacementWindow final : public PlacementWindow {
public:
    QtPlacementWindow(QWidget& window, const PlacementScreen& screen = SystemPlacementScreen());
    ~QtPlacementWindow() override;
    QtPlacementWindow(const QtPlacementWindow&) = delete;
    QtPlacementWindow& operator=(const QtPlacementWindow&) = delete;

    PlacementSize DesktopSize() const override;
    int PixelsPerInch() const override;
    std::vector<PlacementRect> Monitors() const override;
    double DevicePixelRatio() const override;
    WindowPlacement Placement() const override;
    std::optional<PlacementSize> FixedOuterSize() const override;
    // The normal frame alone: Qt has no placement flags and no minimised or maximised positions.
    void Apply(const WindowPlacement& placement) override;
    // A minimised start leaves the window normal and minimises it from the event loop,
    // once it has been shown.
    void ApplyState(PlacementState state) override;
    WindowPlacement PlacementToStore() const override;

private:
    bool OnMonitor(int x, int y) const;
    // The outer frame the window has, or last had, in the normal state.
    PlacementRect NormalFrame() const;
    void NoteNormalFrame();

    class Tracker : public QObject {
    public:
        explicit Tracker(QtPlacementWindow& window) : window_(window) {}
        bool eventFilter(QObject* watched, QEvent* event) override;

    private:
        QtPlacementWindow& window_;
    };

    QWidget& window_;
    const PlacementScreen& screen_;
    std::optional<QRect> normalFrame_;  // seen while shown normal
    std::optional<QRect> appliedFrame_; // applied from the file, before it was shown
    std::optional<QMargins> normalMargins_;
    std::unique_ptr<Tracker> tracker_;
};

// The placement of one Qt widget kept in the settings file: the rules on that widget.
// Usage: Restore() once before the window is first shown (before its show handler work);
// Store() when a close goes ahead, or from the window's destructor when it never closed.
class FormPlacementStorage {
public:
    FormPlacementStorage(QWidget& window, IniFile& ini, const PlacementScreen& screen = SystemPlacementScreen())
        : window_(window, screen), rules_(window_, ini)
    {
    }

    bool Restore() { return rules_.Restore(); }
    void Store() { rules_.Store(); }
    bool Restored() const { return rules_.Restored(); }
    std::string DesktopSuffix() const { return rules_.DesktopSuffix(); }

private:
    QtPlacementWindow window_;
    FormPlacement rules_;
};

} // namespace tessaro
