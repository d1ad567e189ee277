/*
 * Joins the Qt controls to the window model in both directions. Signals from the buttons and the
 * device list go to `model_`, and the model answers through the `Show...`, `Enable...` and similar
 * overrides, which set the controls. Qt events such as showing and closing are passed on in the
 * same way. Device and version texts go through `FromAnsi`, hints are UTF-8. The error box, beep
 * and Ctrl query come from `services_` if given, with a fallback otherwise.
 */
#include "app/main_window.h"

#include "app/app_title.h"
#include "app/ui/window_frame.h"

#include "diag/debug_window.h"
#include "platform/qt/qt_text.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QGuiApplication>

#include <iostream>

namespace tessaro {
namespace {

// Hands on what the model uses itself. The beep, Ctrl query, error box and screen stay with the
// window, which serves them through its own methods and `placementWindow_`.
WindowServices ModelServices(const MainServices& s)
{
    WindowServices w;
    w.makeBackend = s.makeBackend;
    w.clock = s.clock;
    w.debug = s.debug;
    w.exePath = s.exePath;
    w.settingsFile = s.settingsFile;
    w.args = s.args;
    w.ideFinder = s.ideFinder;
    w.recorder = s.recorder;
    // An empty `now` stays empty, so the model can still tell that no clock was given; a wrapper
    // around it would look set and throw when called.
    if (s.now) {
        w.now = [now = s.now] {
            const QDateTime t = now();
            return LocalTime{t.date().year(), t.date().month(),  t.date().day(),
                             t.time().hour(), t.time().minute(), t.time().second()};
        };
    }
    return w;
}

// Tells the window which control the operator put the focus on.
class OperatorFocusFilter : public QObject {
public:
    OperatorFocusFilter(QObject* parent, std::function<void(QWidget*)> onFocus)
        : QObject(parent), onFocus_(std::move(onFocus))
    {
    }
    // Returns false so that the control still gets its event. Focus reasons outside the list, such
    // as window activation or a `setFocus` with `OtherFocusReason`, leave the noted control as it
    // was.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::FocusIn) {
            switch (static_cast<QFocusEvent*>(event)->reason()) {
            case Qt::MouseFocusReason:
            case Qt::TabFocusReason:
            case Qt::BacktabFocusReason:
            case Qt::ShortcutFocusReason: onFocus_(static_cast<QWidget*>(watched)); break;
            default: break;
            }
        }
        return false;
    }

private:
    std::function<void(QWidget*)> onFocus_;
};

} // namespace

// Members are built in the order of their declaration: `services_` takes over the parameter first,
// and the placement window and the model then read from `services_`, since the parameter is
// already moved from.
TMain::TMain(LoadedImage image, MainServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)),
      placementWindow_(*this, services_.screen ? *services_.screen : SystemPlacementScreen()),
      model_(std::move(image), ModelServices(services_), *this, placementWindow_)
{
    SetupMainWindowFrame(*this);
    ui.SetupUi(*this);
    // The form's timer states the start-up delay; the model keeps it on the event loop.
    ui.Timer1->setInterval(static_cast<int>(WindowModel::kStartupDelay.count()));
    connect(ui.ButExit, &QPushButton::clicked, this, [this] { model_.ButExitClick(); });
    connect(ui.ButStart, &QPushButton::clicked, this, [this] { model_.ButStartClick(); });
    // Only a choice by the user (mouse or keyboard) counts as a change.
    connect(ui.cbHid, &QComboBox::activated, this, [this] { model_.UserChose(ui.cbHid->currentIndex()); });
    connect(ui.cbHid, &TComboBox::DropDown, this, [this] { model_.cbHidDropDown(); });
    // Needs the controls from `SetupUi`, as it looks through the children existing at this moment;
    // a control added later would go unwatched.
    WatchOperatorFocus();
    // Comes last, so that controls and connections exist when the model calls back into the view.
    model_.FormCreate();
}

TMain::~TMain() = default;

void TMain::WatchOperatorFocus()
{
    auto* filter = new OperatorFocusFilter(this, [this](QWidget* w) { operatorFocus_ = w; });
    for (QWidget* child : findChildren<QWidget*>())
        if (child->focusPolicy() != Qt::NoFocus)
            child->installEventFilter(filter);
}

// A selection set by the program emits no `activated`, so the model is told the shown index before
// it handles the change.
void TMain::cbHidChange()
{
    model_.ShownIndexIs(ui.cbHid->currentIndex());
    model_.cbHidChange();
}

void TMain::setVisible(bool visible)
{
    // The stored placement is applied before the window first appears.
    if (visible)
        model_.BeforeFirstShow();
    QWidget::setVisible(visible);
}

// Spontaneous show events come from the window system, for instance when a minimised window is
// restored, and do not count as the form being shown.
void TMain::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!event->spontaneous())
        model_.FormShow();
}

void TMain::closeEvent(QCloseEvent* event)
{
    model_.CloseRequested();
    event->accept();
    // An update still running goes on to its end; the program ends once it has returned.
}

void TMain::ShowTitle(const std::string& title)
{
    SetApplicationTitle(FromAnsi(title));
    setWindowTitle(ApplicationTitle());
}

void TMain::ShowImageVersion(const std::string& text)
{
    ui.LabBiosVersion->setText(FromAnsi(text));
}
void TMain::ShowBootVersion(const std::string& text)
{
    ui.LabSDBoot->setText(FromAnsi(text));
}
void TMain::ShowBiosVersion(const std::string& text)
{
    ui.LabSDBios->setText(FromAnsi(text));
}
void TMain::ShowBiosInfo(const std::string& text)
{
    ui.LabBiosInfo->setText(FromAnsi(text));
}
void TMain::ShowStatus(const std::string& text)
{
    ui.sBar->SetStatusText(FromAnsi(text));
}
void TMain::ShowStatusHint(const std::string& utf8)
{
    ui.sBar->SetStatusToolTip(QString::fromStdString(utf8));
}
void TMain::ShowLedHint(const std::string& utf8)
{
    ui.LED1->setToolTip(QString::fromStdString(utf8));
}

void TMain::ShowDevices(const std::vector<std::string>& texts, int selected)
{
    ui.cbHid->clear();
    for (const auto& text : texts)
        ui.cbHid->addItem(FromAnsi(text));
    // Qt makes the first entry current by itself when a list is filled from empty, so the
    // selection is set after the loop; -1 leaves no entry selected.
    ui.cbHid->setCurrentIndex(selected);
}

void TMain::ShowLed(bool on, Rgb onColour)
{
    ui.LED1->SetColorOn(QColor(onColour.r, onColour.g, onColour.b));
    ui.LED1->SetActive(on);
}

// The maximum goes first because the bar clamps a position to its range: with an old maximum of
// 100, position 250 of 400 would otherwise end at 100.
void TMain::ShowProgress(int position, int maximum)
{
    ui.pBar->SetMax(maximum);
    ui.pBar->SetPosition(position);
}

void TMain::EnableStart(bool enabled)
{
    ui.ButStart->setEnabled(enabled);
}

// Leaves the focus alone if the operator put it where it is and that control is still enabled.
// `OtherFocusReason` keeps this move from being noted as the operator's own.
void TMain::FocusStart()
{
    QWidget* focus = focusWidget();
    if (focus == nullptr || focus != operatorFocus_ || !focus->isEnabled())
        ui.ButStart->setFocus(Qt::OtherFocusReason);
}

void TMain::EnableExit(bool enabled)
{
    ui.ButExit->setEnabled(enabled);
}
void TMain::EnableDeviceChoice(bool enabled)
{
    ui.cbHid->setEnabled(enabled);
}

void TMain::Beep()
{
    if (services_.beep)
        services_.beep();
    else
        QApplication::beep();
}

// Event handlers run inside this call, so a click or a close request can re-enter the model before
// it returns.
void TMain::PumpMessages()
{
    QCoreApplication::processEvents();
}

bool TMain::CtrlDown()
{
    if (services_.ctrlDown)
        return services_.ctrlDown();
    // Asks for the key's present state, not the one that came with the last event handled.
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier);
}

// `close()` leads to `closeEvent`, so the model receives `CloseRequested` while this call is still
// running.
void TMain::CloseWindow()
{
    close();
}

void TMain::ShowDebugWindow()
{
    if (services_.debug)
        services_.debug->show();
}

void TMain::ShowErrorBox(const std::string& message)
{
    if (services_.errorBox)
        services_.errorBox(message);
    else
        std::cerr << message << '\n';
}

} // namespace tessaro
