#include "form_storage.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace tessaro {
namespace {

constexpr Qt::WindowStates kSizeStates = Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen;

// The frame around the client area, as far as the window system has reported it:
// most report nothing before the window is first shown.
QMargins FrameMargins(const QWidget& window)
{
    const QRect frame = window.frameGeometry();
    const QRect client = window.geometry();
    return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
            frame.bottom() - client.bottom()};
}

// Any number in the file may be as large or small as an int goes, so sums and
// differences are taken in 64 bits and brought back into range.
int Saturated(std::int64_t value)
{
    return static_cast<int>(std::clamp<std::int64_t>(value, INT_MIN, INT_MAX));
}

PlacementRect RectOf(const QRect& r)
{
    return {r.left(), r.top(), Saturated(std::int64_t{r.left()} + r.width()),
            Saturated(std::int64_t{r.top()} + r.height())};
}

bool FixedSize(const QWidget& window)
{
    return window.minimumSize() == window.maximumSize();
}

// The zoom the user sets for this program alone; it leaves the screen's density as it is.
double ProgramScaleFactor()
{
    bool ok = false;
    const double factor = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&ok);
    return ok && factor > 0 ? factor : 1.0;
}

void ApplyNormalRect(QWidget& window, const PlacementRect& r)
{
    // The corner places the frame, and keeps the window manager from choosing a place of
    // its own. The size less the known frame is the client size; a window of fixed size
    // keeps its designed one. Any number in the file may be as large or small as an int
    // goes, so the arithmetic is done in 64 bits and brought back into range.
    const QMargins frame = FrameMargins(window);
    window.move(r.left, r.top);
    window.resize(Saturated(std::int64_t{r.right} - r.left - frame.left() - frame.right()),
                  Saturated(std::int64_t{r.bottom} - r.top - frame.top() - frame.bottom()));
}

} // namespace

WindowPlacement PlacementScreen::Placement(const QWidget& window) const
{
    WindowPlacement placement;
    const Qt::WindowStates state = window.windowState();
    placement.showCmd = state.testFlag(Qt::WindowMinimized)                      ? 2
                        : (state & (Qt::WindowMaximized | Qt::WindowFullScreen)) ? 3
                                                                                 : 1;
    QRect normal = window.frameGeometry();
    if (placement.showCmd != 1 && window.normalGeometry().isValid()) {
        // The normal geometry is a client rectangle once the window has been shown; the
        // frame it had then is taken to be the one it has now.
        normal = window.normalGeometry();
        if (window.isVisible())
            normal = normal.marginsAdded(FrameMargins(window));
    }
    placement.normal = {normal.left(), normal.top(), Saturated(std::int64_t{normal.left()} + normal.width()),
                        Saturated(std::int64_t{normal.top()} + normal.height())};
    return placement;
}

QSize QtPlacementScreen::DesktopSize() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->virtualGeometry().size() * screen->devicePixelRatio() : QSize();
}

int QtPlacementScreen::PixelsPerInch() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? qRound(screen->logicalDotsPerInch() * screen->devicePixelRatio() / ProgramScaleFactor()) : 96;
}

double QtPlacementScreen::DevicePixelRatio() const
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->devicePixelRatio() : 1.0;
}

std::vector<QRect> QtPlacementScreen::Monitors() const
{
    std::vector<QRect> monitors;
    for (const QScreen* screen : QGuiApplication::screens())
        monitors.push_back(screen->geometry());
    return monitors;
}

const PlacementScreen& SystemPlacementScreen()
{
    static const QtPlacementScreen screen;
    return screen;
}

QtPlacementWindow::QtPlacementWindow(QWidget& window, const PlacementScreen& screen)
    : window_(window), screen_(screen), tracker_(std::make_unique<Tracker>(*this))
{
    window_.installEventFilter(tracker_.get());
}

QtPlacementWindow::~QtPlacementWindow()
{
    window_.removeEventFilter(tracker_.get());
}

bool QtPlacementWindow::Tracker::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == &window_.window_) {
        switch (event->type()) {
        case QEvent::Show:
            window_.NoteNormalFrame();
            // Qt may settle a frame placed before the show (a corner from the file) only
            // after this event, and tell no Move: note the frame again once it has.
            QMetaObject::invokeMethod(
                this, [this] { window_.NoteNormalFrame(); }, Qt::QueuedConnection);
            break;
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::WindowStateChange: window_.NoteNormalFrame(); break;
        default: break;
        }
    }
    return false;
}

void QtPlacementWindow::NoteNormalFrame()
{
    if (!window_.isVisible() || (window_.windowState() & kSizeStates))
        return;
    normalFrame_ = window_.frameGeometry();
    if (const QMargins m = FrameMargins(window_); !m.isNull())
        normalMargins_ = m;
}

bool QtPlacementWindow::OnMonitor(int x, int y) const
{
    const auto monitors = screen_.Monitors();
    return std::ranges::any_of(monitors, [&](const QRect& m) { return m.contains(x, y); });
}

PlacementRect QtPlacementWindow::NormalFrame() const
{
    if (normalFrame_)
        return RectOf(*normalFrame_);
    if (appliedFrame_)
        return RectOf(*appliedFrame_);
    // Never shown normal nor placed from the file: the frame goes where its normal
    // geometry starts, kept on a monitor, so a restore has somewhere to go.
    const QRect client = window_.normalGeometry().isValid() ? window_.normalGeometry() : window_.geometry();
    QRect frame(client.topLeft(), client.size().grownBy(normalMargins_.value_or(QMargins())));
    const auto monitors = screen_.Monitors();
    if (!monitors.empty() && !(OnMonitor(frame.left(), frame.top()) && OnMonitor(frame.right(), frame.bottom()))) {
        const QRect& m = monitors.front();
        frame.moveLeft(std::clamp(frame.left(), m.left(), std::max(m.left(), m.left() + m.width() - frame.width())));
        frame.moveTop(std::clamp(frame.top(), m.top(), std::max(m.top(), m.top() + m.height() - frame.height())));
    }
    return RectOf(frame);
}

PlacementSize QtPlacementWindow::DesktopSize() const
{
    const QSize desktop = screen_.DesktopSize();
    return {desktop.width(), desktop.height()};
}

int QtPlacementWindow::PixelsPerInch() const
{
    return screen_.PixelsPerInch();
}

std::vector<PlacementRect> QtPlacementWindow::Monitors() const
{
    std::vector<PlacementRect> monitors;
    for (const QRect& m : screen_.Monitors())
        monitors.push_back(RectOf(m));
    return monitors;
}

double QtPlacementWindow::DevicePixelRatio() const
{
    return screen_.DevicePixelRatio();
}

WindowPlacement QtPlacementWindow::Placement() const
{
    return screen_.Placement(window_);
}

std::optional<PlacementSize> QtPlacementWindow::FixedOuterSize() const
{
    if (!FixedSize(window_))
        return std::nullopt;
    const QMargins frame = FrameMargins(window_);
    return PlacementSize{window_.width() + frame.left() + frame.right(),
                         window_.height() + frame.top() + frame.bottom()};
}

void QtPlacementWindow::Apply(const WindowPlacement& placement)
{
    const PlacementRect& r = placement.normal;
    ApplyNormalRect(window_, r);
    appliedFrame_ = QRect(r.left, r.top, Saturated(std::int64_t{r.right} - r.left),
                          Saturated(std::int64_t{r.bottom} - r.top));
}

void QtPlacementWindow::ApplyState(PlacementState state)
{
    if (state == PlacementState::Minimised) {
        // Minimising a window that is not shown yet would keep it from being shown normal
        // first; the event loop minimises it after the show.
        window_.setWindowState(window_.windowState() & ~kSizeStates);
        QWidget* window = &window_;
        QMetaObject::invokeMethod(
            window, [window] { window->showMinimized(); }, Qt::QueuedConnection);
        return;
    }
    const Qt::WindowState wanted = state == PlacementState::Maximised ? Qt::WindowMaximized : Qt::WindowNoState;
    window_.setWindowState((window_.windowState() & ~kSizeStates) | wanted);
    window_.update();
}

WindowPlacement QtPlacementWindow::PlacementToStore() const
{
    WindowPlacement p = screen_.Placement(window_);
    // Whatever state the window closes in, the file gets its normal frame. A
    // minimised window keeps the frame it had, unless it was maximised before.
    if (window_.windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))
        p.normal = NormalFrame();
    else if (p.showCmd == 2 && window_.isVisible())
        p.normal = RectOf(window_.frameGeometry());
    return p;
}

} // namespace tessaro
