#include "form_storage.h"

#include "ini_file.h"

#include <QEvent>
#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QWidget>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>

namespace tessaro {
namespace {

constexpr Qt::WindowStates kSizeStates = Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen;

std::string Key(const std::string& name)
{
    return "Main\\" + name;
}

std::string FourNumbers(int a, int b, int c, int d)
{
    return std::to_string(a) + ',' + std::to_string(b) + ',' + std::to_string(c) + ',' + std::to_string(d);
}

// Up to four numbers separated by commas or blanks; a missing or invalid one keeps its fallback.
std::array<int, 4> FourNumbersOf(std::string_view text, std::array<int, 4> numbers)
{
    std::size_t index = 0;
    while (index < numbers.size()) {
        const auto start = text.find_first_not_of(", ");
        if (start == std::string_view::npos)
            break;
        text.remove_prefix(start);
        const auto end = std::min(text.find_first_of(", "), text.size());
        if (const auto value = ParseInteger(text.substr(0, end)))
            numbers[index] = *value;
        ++index;
        text.remove_prefix(end);
    }
    return numbers;
}

Qt::WindowState StateForShowCmd(int showCmd, bool placementApplied)
{
    switch (showCmd) {
    case 1: case 5: case 9:
        return Qt::WindowNoState;
    case 2: case 6: case 7:
        return Qt::WindowMinimized;
    case 3:
        return Qt::WindowMaximized;
    default:
        return placementApplied ? Qt::WindowNoState : Qt::WindowMaximized;
    }
}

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

// Between device pixels (the file) and the window's coordinates.
int Scaled(int value, double factor)
{
    const double scaled = std::round(static_cast<double>(value) * factor);
    return static_cast<int>(std::clamp(scaled, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX)));
}

PlacementRect Scaled(const PlacementRect& r, double factor)
{
    if (factor == 1.0)
        return r;
    return {Scaled(r.left, factor), Scaled(r.top, factor), Scaled(r.right, factor), Scaled(r.bottom, factor)};
}

PlacementRect RectOf(const QRect& r)
{
    return {r.left(), r.top(), Saturated(std::int64_t{r.left()} + r.width()), Saturated(std::int64_t{r.top()} + r.height())};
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
    placement.showCmd = state.testFlag(Qt::WindowMinimized) ? 2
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

FormPlacementStorage::FormPlacementStorage(QWidget& window, IniFile& ini, const PlacementScreen& screen)
    : window_(window), ini_(ini), screen_(screen), tracker_(std::make_unique<Tracker>(*this))
{
    window_.installEventFilter(tracker_.get());
}

FormPlacementStorage::~FormPlacementStorage()
{
    window_.removeEventFilter(tracker_.get());
}

bool FormPlacementStorage::Tracker::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == &storage_.window_) {
        switch (event->type()) {
        case QEvent::Show:
            storage_.NoteNormalFrame();
            // Qt may settle a frame placed before the show (a corner from the file) only
            // after this event, and tell no Move: note the frame again once it has.
            QMetaObject::invokeMethod(this, [this] { storage_.NoteNormalFrame(); }, Qt::QueuedConnection);
            break;
        case QEvent::Move: case QEvent::Resize: case QEvent::WindowStateChange:
            storage_.NoteNormalFrame();
            break;
        default:
            break;
        }
    }
    return false;
}

void FormPlacementStorage::NoteNormalFrame()
{
    if (!window_.isVisible() || (window_.windowState() & kSizeStates))
        return;
    normalFrame_ = window_.frameGeometry();
    if (const QMargins m = FrameMargins(window_); !m.isNull())
        normalMargins_ = m;
}

PlacementRect FormPlacementStorage::NormalFrame() const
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

std::string FormPlacementStorage::DesktopSuffix() const
{
    const QSize desktop = screen_.DesktopSize();
    return '(' + std::to_string(desktop.width()) + 'x' + std::to_string(desktop.height()) + ')';
}

bool FormPlacementStorage::Restore()
{
    ini_.BeginUpdate();
    const std::string error = RestoreSteps();
    ini_.EndUpdate();
    restored_ = error.empty();
    if (!restored_)
        ini_.ReportError(error);
    return restored_;
}

std::string FormPlacementStorage::PositionText(const std::string& name, const std::string& suffix)
{
    const std::string forDesktop = Key(name + suffix);
    return ini_.ReadString(ini_.ValueExists(forDesktop) ? forDesktop : Key(name), "");
}

bool FormPlacementStorage::OnMonitor(int x, int y) const
{
    const auto monitors = screen_.Monitors();
    return std::ranges::any_of(monitors, [&](const QRect& m) { return m.contains(x, y); });
}

// Returns the conversion error that stopped restoring, or nothing.
std::string FormPlacementStorage::RestoreSteps()
{
    const IntRead version = ini_.ReadInteger(Key("FormVersion"), 0);
    if (!version.ok())
        return version.error;
    if (version.value < 0)
        return {};

    const WindowPlacement current = screen_.Placement(window_);
    WindowPlacement wanted = current;
    const IntRead flags = ini_.ReadInteger(Key("Flags"), current.flags);
    if (!flags.ok())
        return flags.error;
    wanted.flags = flags.value; // kept for the file only: nothing here to apply them to

    const std::string suffix = DesktopSuffix();
    bool found = false;
    if (const std::string text = PositionText("MinMaxPos", suffix); !text.empty()) {
        found = true; // the positions themselves have nothing to apply to on this platform
        const auto n = FourNumbersOf(text, {0, 0, 0, 0});
        wanted.minPosition = {n[0], n[1]};
        wanted.maxPosition = {n[2], n[3]};
    }
    const double ratio = screen_.DevicePixelRatio();
    if (const std::string text = PositionText("NormPos", suffix); !text.empty()) {
        found = true;
        const PlacementRect c = Scaled(current.normal, ratio);
        // A missing right or bottom falls back to the current width or height, not to an edge.
        const auto n = FourNumbersOf(text, {c.left, c.top, Saturated(std::int64_t{c.right} - c.left),
                                            Saturated(std::int64_t{c.bottom} - c.top)});
        wanted.normal = Scaled(PlacementRect{n[0], n[1], n[2], n[3]}, 1.0 / ratio);
    }

    bool valid = found;
    if (found) {
        const int ppi = screen_.PixelsPerInch();
        const IntRead stored = ini_.ReadInteger(Key("PixelsPerInch"), ppi);
        if (!stored.ok())
            return stored.error;
        valid = stored.value == ppi;
    }
    const PlacementRect& r = wanted.normal;
    // A window of fixed size keeps its own size whatever the file says: that size,
    // its frame included as far as known, is what must lie on the monitors.
    PlacementRect outer = r;
    if (FixedSize(window_)) {
        const QMargins frame = FrameMargins(window_);
        outer.right = Saturated(std::int64_t{r.left} + window_.width() + frame.left() + frame.right());
        outer.bottom = Saturated(std::int64_t{r.top} + window_.height() + frame.top() + frame.bottom());
    }
    // right > left keeps right - 1 in range; a bottom of INT_MIN has no pixel above it.
    const bool applied = valid && r.left < r.right && r.bottom != INT_MIN && outer.left < outer.right &&
                         outer.bottom != INT_MIN && OnMonitor(outer.left, outer.top) &&
                         OnMonitor(outer.right - 1, outer.bottom - 1);
    if (applied) {
        ApplyNormalRect(window_, r);
        appliedFrame_ = QRect(r.left, r.top, Saturated(std::int64_t{r.right} - r.left),
                              Saturated(std::int64_t{r.bottom} - r.top));
    }

    const IntRead showCmd = ini_.ReadInteger(Key("ShowCmd"), current.showCmd);
    if (!showCmd.ok())
        return showCmd.error;
    Qt::WindowState state = StateForShowCmd(showCmd.value, applied);
    // A window of one size cannot be maximised: a maximised state from the file (an
    // older build's, another program's) would only make the window manager stretch it.
    if (state == Qt::WindowMaximized && FixedSize(window_))
        state = Qt::WindowNoState;
    if (state == Qt::WindowMinimized) {
        // Minimising a window that is not shown yet would keep it from being shown normal
        // first; the event loop minimises it after the show.
        window_.setWindowState(window_.windowState() & ~kSizeStates);
        QWidget* window = &window_;
        QMetaObject::invokeMethod(window, [window] { window->showMinimized(); }, Qt::QueuedConnection);
    } else {
        window_.setWindowState((window_.windowState() & ~kSizeStates) | state);
        window_.update();
    }
    return {};
}

void FormPlacementStorage::Store()
{
    ini_.BeginUpdate();
    ini_.WriteInteger(Key("FormVersion"), 0);
    if (restored_) {
        WindowPlacement p = screen_.Placement(window_);
        // Whatever state the window closes in, the file gets its normal frame. A
        // minimised window keeps the frame it had, unless it was maximised before.
        if (window_.windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))
            p.normal = NormalFrame();
        else if (p.showCmd == 2 && window_.isVisible())
            p.normal = RectOf(window_.frameGeometry());
        p.normal = Scaled(p.normal, screen_.DevicePixelRatio());
        const std::string suffix = DesktopSuffix();
        const std::string minMax = FourNumbers(p.minPosition.x(), p.minPosition.y(), p.maxPosition.x(), p.maxPosition.y());
        const std::string normal = FourNumbers(p.normal.left, p.normal.top, p.normal.right, p.normal.bottom);
        ini_.WriteInteger(Key("ShowCmd"), p.showCmd);
        ini_.WriteInteger(Key("Flags"), p.flags);
        ini_.WriteInteger(Key("PixelsPerInch"), screen_.PixelsPerInch());
        ini_.WriteString(Key("MinMaxPos" + suffix), minMax);
        ini_.WriteString(Key("MinMaxPos"), minMax);
        ini_.WriteString(Key("NormPos" + suffix), normal);
        ini_.WriteString(Key("NormPos"), normal);
    }
    ini_.EndUpdate();
}

} // namespace tessaro
