#include "app/main_window.h"

#include "app/app_title.h"
#include "app/status_hints.h"

#include "app/ui/window_frame.h"

#include "common/clock.h"
#include "device/com_hid.h"
#include "diag/debug_window.h"
#include "diag/dev_packaging.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFocusEvent>
#include <QGuiApplication>

namespace tessaro {

TMain::TMain(LoadedImage image, MainServices services, QWidget* parent)
    : QWidget(parent),
      image_(std::move(image)),
      services_(std::move(services)),
      formStorage_(*this, iniFile_, services_.screen ? *services_.screen : SystemPlacementScreen()),
      updater_(image_, services_.clock ? *services_.clock : RealClock(), services_.debug)
{
    if (!services_.clock)
        services_.clock = &RealClock();
    updater_.SetRecorder(services_.recorder);
    SetupMainWindowFrame(*this);
    ui.SetupUi(*this);
    connect(ui.ButExit, &QPushButton::clicked, this, [this] { ButExitClick(); });
    connect(ui.ButStart, &QPushButton::clicked, this, [this] { ButStartClick(); });
    // Only a choice by the user (mouse or keyboard) counts as a change.
    connect(ui.cbHid, &QComboBox::activated, this, [this] {
        failureToKeep_.clear();
        cbHidChange();
    });
    connect(ui.cbHid, &TComboBox::DropDown, this, [this] { cbHidDropDown(); });
    connect(ui.Timer1, &QTimer::timeout, this, [this] { Startup(); });
    WatchOperatorFocus();
    FormCreate();
}

TMain::~TMain()
{
    // A window destroyed without having been asked to close stores its placement now.
    if (!closed_ && placementRestored_)
        formStorage_.Store();
    updater_.SetLink(nullptr);
    delete ComHid;
    ComHid = nullptr;
}

namespace {

// Tells the window which control the operator put the focus on.
class OperatorFocusFilter : public QObject {
public:
    OperatorFocusFilter(QObject* parent, std::function<void(QWidget*)> onFocus)
        : QObject(parent), onFocus_(std::move(onFocus))
    {
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::FocusIn) {
            switch (static_cast<QFocusEvent*>(event)->reason()) {
            case Qt::MouseFocusReason: case Qt::TabFocusReason: case Qt::BacktabFocusReason:
            case Qt::ShortcutFocusReason:
                onFocus_(static_cast<QWidget*>(watched));
                break;
            default:
                break;
            }
        }
        return false;
    }

private:
    std::function<void(QWidget*)> onFocus_;
};

} // namespace

void TMain::WatchOperatorFocus()
{
    auto* filter = new OperatorFocusFilter(this, [this](QWidget* w) { operatorFocus_ = w; });
    for (QWidget* child : findChildren<QWidget*>())
        if (child->focusPolicy() != Qt::NoFocus)
            child->installEventFilter(filter);
}

void TMain::FormCreate()
{
    iniFile_.SetErrorHook(services_.errorBox);
    const auto dir = services_.exePath.has_parent_path() ? services_.exePath.parent_path() : std::filesystem::path(".");
    const auto file = services_.settingsFile.empty() ? dir / "Tessaro_Update.ini" : services_.settingsFile;
    if (!iniFile_.SetFileName(file))
        return; // the error box has told why; the title stays unset
    const QString title = QString::fromStdString(ImageTitle(image_.header));
    SetApplicationTitle(title);
    setWindowTitle(ApplicationTitle());
}

void TMain::setVisible(bool visible)
{
    // The stored placement is applied before the window first appears.
    if (visible && !placementRestored_) {
        placementRestored_ = true;
        formStorage_.Restore();
    }
    QWidget::setVisible(visible);
}

void TMain::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (!shown_ && !event->spontaneous()) {
        shown_ = true;
        FormShow();
    }
}

void TMain::FormShow()
{
    if (services_.debug) {
        SystemIdeWindowFinder systemFinder;
        IdeWindowFinder& finder = services_.ideFinder ? *services_.ideFinder : systemFinder;
        TDebug* debug = services_.debug;
        RunDeveloperPackaging(services_.args, services_.exePath.string(), image_.header.Major(),
                              image_.header.Minor(), finder, *debug, [debug] { debug->show(); });
    }
    ui.LabBiosVersion->setText(QString::fromStdString(ImageVersionLabel(image_.header)));
    iniFile_.SetDefaultSection("CONFIG");
    SavedDevice = iniFile_.ReadString("Device", "");
    ui.Timer1->setInterval(100);
    ui.Timer1->start();
}

void TMain::closeEvent(QCloseEvent* event)
{
    if (closed_) {
        event->accept();
        return;
    }
    closed_ = true;
    // One batch: the placement and the device reach the file in one write.
    iniFile_.BeginUpdate();
    formStorage_.Store();
    FormClose();
    iniFile_.EndUpdate();
    event->accept();
    // An update still running goes on to its end; the program ends once it has returned.
}

void TMain::FormClose()
{
    iniFile_.SetDefaultSection("CONFIG");
    iniFile_.WriteString("DEVICE", SavedDevice);
}

void TMain::ButExitClick()
{
    close();
}

void TMain::EndSession()
{
    sessionEnding_ = true;
    // The update is the event loop's caller: it returns at its next block boundary,
    // and ButStartClick closes the window then.
    if (!updater_.Running())
        close();
}

void TMain::ClearInfo()
{
    unitLine_.clear();
    ShowNothingKnown();
    SetStatus("");
    QCoreApplication::processEvents();
}

void TMain::ShowNothingKnown()
{
    SetBiosLabel("---");
    SetBootLabel("---");
    SetBiosInfo("---");
    SetStartEnabled(false);
    ui.pBar->SetPosition(0);
}

void TMain::Follow(UnitSession& unit)
{
    unit.Observe(this);
    unit.PumpWith([] { QCoreApplication::processEvents(); });
}

bool TMain::QueryDevice()
{
    UnitSession unit(updater_.Link(), ui.cbHid->currentIndex());
    Follow(unit);
    return updater_.QueryDevice(unit);
}

void TMain::IdentificationBegun()
{
    ShowNothingKnown();
}

void TMain::StatusShown(const std::string& text)
{
    SetStatus(text);
}

void TMain::ErrorSounded()
{
    if (services_.beep)
        services_.beep();
    else
        QApplication::beep();
}

void TMain::StepEntered(UpdateStep step)
{
    if (step == UpdateStep::Writing) {
        SetStartEnabled(false);
        ui.ButExit->setEnabled(false);
    } else {
        ui.pBar->SetPosition(0);
    }
}

void TMain::WriteBegun(int, int bytes)
{
    ui.pBar->SetMax(bytes);
}

void TMain::BlockDue(int, int position)
{
    ui.pBar->SetPosition(position);
}

void TMain::Identified(const Identification& found)
{
    // The labels show what was read before a question failed.
    if (!found.bootVersion.empty())
        SetBootLabel(found.bootVersion);
    if (!found.biosVersion.empty()) {
        SetBiosLabel(found.biosVersion);
        SetBiosInfo(found.biosText);
    }
    if (found.answered)
        SetStartEnabled(true);
    unitLine_ = UnitLine(found.unit);
    if (awaited_ && !updater_.Running() && found.answered)
        Confirm(found);
    UpdateHints();
}

// A unit that enumerated anew as it left its boot loader shows, once back, the
// identification of the returned unit, and its write the outcome that one tells.
void TMain::Confirm(const Identification& back)
{
    if (!awaited_->Expired().empty()) {
        awaited_.reset();
        return;
    }
    awaited_->Present(++lastNode_, back.unit);
    if (awaited_->Back(lastNode_, back.unit).match == ReturnRules::Match::None)
        return;
    awaited_.reset();
    lastUpdate_ = ConfirmedBy(lastUpdate_, back);
    const bool written = lastUpdate_.outcome == UpdateOutcome::Written;
    failureToKeep_ = written ? std::string() : lastUpdate_.status;
    if (written && services_.recorder && !lastUpdate_.recordId.empty())
        services_.recorder->ConfirmWritten(lastUpdate_.recordId, back.biosVersion);
    const QDateTime when = services_.now ? services_.now() : QDateTime::currentDateTime();
    lastUpdateLine_ = tessaro::LastUpdateLine(SavedDevice, when, lastUpdate_);
    if (services_.debug)
        services_.debug->AddLine(lastUpdateLine_);
}

void TMain::ButStartClick()
{
    if (!updater_.Running()) {
        // The outcome of the previous run stays readable until this one starts.
        lastUpdateLine_.clear();
        failureToKeep_.clear();
        UpdateHints();
        // The device to prefer from now on; the choice may not change during the run.
        SavedDevice = ShownText();
        ui.cbHid->setEnabled(false);
    }
    UnitSession unit(updater_.Link(), ui.cbHid->currentIndex());
    Follow(unit);
    unit.ForceWhen([this] { return ForceRequested(); });
    // A logout during a write ends it at a block boundary, not mid-block.
    unit.StopWhen([this] { return sessionEnding_; });
    if (updater_.ButStartClick(unit).outcome != UpdateOutcome::Busy && sessionEnding_)
        ButExitClick();
}

void TMain::Finished(const UpdateResult& result)
{
    SetStartEnabled(true);
    ui.ButExit->setEnabled(true);
    ui.pBar->SetPosition(0);
    ui.cbHid->setEnabled(true);
    lastUpdate_ = result;
    awaited_.reset();
    if (result.AwaitsReturn() && result.unit.Known()) {
        awaited_.emplace(*services_.clock);
        awaited_->Await(0, result.unit);
    }
    // A device list rebuild after the run (the unit pulled mid-write) clears the
    // panel; the failure is shown again after it, as when the rebuild runs before
    // the failing block. The outcome also stays in the tooltip and the log.
    // It stays until the operator starts another update or chooses another device.
    const bool failed = FailedOutcome(result.outcome) && result.outcome != UpdateOutcome::Busy;
    failureToKeep_ = failed ? result.status : std::string();
    const QDateTime when = services_.now ? services_.now() : QDateTime::currentDateTime();
    lastUpdateLine_ = tessaro::LastUpdateLine(SavedDevice, when, result);
    if (services_.debug) {
        // The unit is its chip; the serial text in the line below may be shared.
        services_.debug->AddLine("Unit " + SavedDevice + ": " + UnitText(result.unit));
        services_.debug->AddLine(lastUpdateLine_);
        if (!result.recordId.empty())
            services_.debug->AddLine("Record " + result.recordId);
    }
    UpdateHints();
}

bool TMain::ChosenDeviceDenied() const
{
    const int index = ui.cbHid->currentIndex();
    if (!ComHid || index < 0 || static_cast<std::size_t>(index) >= ComHid->Devices.size())
        return false;
    const auto& device = ComHid->Devices[static_cast<std::size_t>(index)].device;
    return device && device->LastOpenError() == hid::OpenError::AccessDenied;
}

void TMain::UpdateHints()
{
    const bool denied = ChosenDeviceDenied();
    ui.sBar->SetStatusToolTip(StatusToolTip(ui.sBar->StatusText(), denied, unitLine_, FromAnsi(lastUpdateLine_)));
    ui.LED1->setToolTip(denied ? PermissionFixLine() : QString());
}

std::string TMain::ShownText() const
{
    return ToAnsi(ui.cbHid->currentText());
}

void TMain::SetBootLabel(const std::string& text) { ui.LabSDBoot->setText(FromAnsi(text)); }
void TMain::SetBiosLabel(const std::string& text) { ui.LabSDBios->setText(FromAnsi(text)); }
void TMain::SetBiosInfo(const std::string& text) { ui.LabBiosInfo->setText(FromAnsi(text)); }
void TMain::SetStatus(const std::string& text)
{
    // Every exchange with a device the user may not open fails as a communication
    // error; the panel names the cause instead, the tooltip the fix.
    const bool denied = !text.empty() && ChosenDeviceDenied();
    ui.sBar->SetStatusText(denied ? PermissionStatusText() : FromAnsi(text));
    UpdateHints();
}

void TMain::SetStartEnabled(bool enabled)
{
    QPushButton* start = ui.ButStart;
    if (enabled == start->isEnabled())
        return;
    start->setEnabled(enabled);
    if (!enabled)
        return;
    // Enter starts the next update, unless the operator has put the focus elsewhere.
    QWidget* focus = focusWidget();
    if (focus == nullptr || focus != operatorFocus_ || !focus->isEnabled())
        start->setFocus(Qt::OtherFocusReason);
}
bool TMain::ForceRequested() const
{
    if (services_.ctrlDown)
        return services_.ctrlDown();
    return QGuiApplication::queryKeyboardModifiers().testFlag(Qt::ControlModifier);
}

} // namespace tessaro
