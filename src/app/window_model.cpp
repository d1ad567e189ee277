#include "app/window_model.h"

#include "common/clock.h"
#include "common/event_loop.h"
#include "device/com_hid.h"
#include "diag/dev_packaging.h"
#include "diag/ide_window_finder.h"
#include "update/result_amendments.h"

#include <algorithm>

namespace tessaro {

// Tells the model what one conversation says, as long as it is the one shown: an
// identification whose entry was replaced by a choice handled inside it (a device
// change at its pump point) goes on to its end on its own unit, but draws nothing
// more. A run's end is always drawn: it gives the buttons back.
class WindowModel::Follower final : public SessionObserver {
public:
    Follower(WindowModel& model, bool run) : model_(model), choice_(model.choice_), run_(run) {}
    bool Current() const { return run_ || choice_ == model_.choice_; }

    void IdentificationBegun() override
    {
        if (Current())
            model_.IdentificationBegun();
    }
    void Identified(const Identification& found) override
    {
        if (Current())
            model_.Identified(found);
    }
    void StatusShown(const std::string& text) override
    {
        if (Current())
            model_.StatusShown(text);
    }
    void ErrorSounded() override
    {
        if (Current())
            model_.ErrorSounded();
    }
    void StepEntered(UpdateStep step) override { model_.StepEntered(step); }
    void WriteBegun(int blocks, int bytes) override { model_.WriteBegun(blocks, bytes); }
    void BlockDue(int index, int position) override { model_.BlockDue(index, position); }
    void Finished(const UpdateResult& result) override { model_.Finished(result); }

private:
    WindowModel& model_;
    unsigned choice_;
    bool run_;
};

WindowModel::WindowModel(LoadedImage image, WindowServices services, WindowView& view, PlacementWindow& placement)
    : image_(std::move(image)), services_(std::move(services)), view_(view), placement_(placement, iniFile_),
      updater_(image_, services_.clock ? *services_.clock : RealClock(), services_.debug)
{
    if (!services_.clock)
        services_.clock = &RealClock();
    updater_.SetRecorder(services_.recorder);
}

WindowModel::~WindowModel()
{
    // A window destroyed without having been asked to close stores its placement now.
    if (!closed_ && placementRestored_)
        placement_.Store();
    updater_.SetLink(nullptr);
    delete ComHid;
    ComHid = nullptr;
}

void WindowModel::FormCreate()
{
    iniFile_.SetErrorHook([this](const std::string& message) { view_.ShowErrorBox(message); });
    const auto dir = services_.exePath.has_parent_path() ? services_.exePath.parent_path() : std::filesystem::path(".");
    const auto file = services_.settingsFile.empty() ? dir / "Tessaro_Update.ini" : services_.settingsFile;
    if (!iniFile_.SetFileName(file))
        return; // the error box has told why; the title stays unset
    view_.ShowTitle(ImageTitle(image_.header));
}

void WindowModel::BeforeFirstShow()
{
    if (placementRestored_)
        return;
    placementRestored_ = true;
    placement_.Restore();
}

void WindowModel::FormShow()
{
    if (shown_)
        return;
    shown_ = true;
    if (services_.debug) {
        SystemIdeWindowFinder systemFinder;
        IdeWindowFinder& finder = services_.ideFinder ? *services_.ideFinder : systemFinder;
        RunDeveloperPackaging(services_.args, services_.exePath.string(), image_.header.Major(), image_.header.Minor(),
                              finder, *services_.debug, [this] { view_.ShowDebugWindow(); });
    }
    view_.ShowImageVersion(ImageVersionLabel(image_.header));
    iniFile_.SetDefaultSection("CONFIG");
    SavedDevice = iniFile_.ReadString("Device", "");
    // One shot: spent once it has fired.
    startupTimer_ = CurrentLoop().StartTimer(kStartupDelay, false, [this] { Startup(); });
}

void WindowModel::CloseRequested()
{
    if (closed_)
        return;
    closed_ = true;
    // One batch: the placement and the device reach the file in one write.
    iniFile_.BeginUpdate();
    placement_.Store();
    iniFile_.SetDefaultSection("CONFIG");
    iniFile_.WriteString("DEVICE", SavedDevice);
    iniFile_.EndUpdate();
}

void WindowModel::ButExitClick()
{
    view_.CloseWindow();
}

void WindowModel::EndSession()
{
    sessionEnding_ = true;
    // The update is the event loop's caller: it returns at its next block boundary,
    // and ButStartClick closes the window then.
    if (!updater_.Running())
        ButExitClick();
}

void WindowModel::ClearInfo()
{
    unitLine_.clear();
    ShowNothingKnown();
    SetStatus("");
    view_.PumpMessages();
}

void WindowModel::ShowNothingKnown()
{
    view_.ShowBiosVersion("---");
    view_.ShowBootVersion("---");
    view_.ShowBiosInfo("---");
    SetStartEnabled(false);
    SetProgress(0);
}

void WindowModel::Follow(UnitSession& unit, Follower& follower)
{
    unit.Observe(&follower);
    unit.PumpWith([this] { view_.PumpMessages(); });
}

bool WindowModel::QueryDevice()
{
    UnitSession unit(updater_.Link(), shownIndex_);
    Follower follower(*this, false);
    Follow(unit, follower);
    return updater_.QueryDevice(unit);
}

void WindowModel::IdentificationBegun()
{
    ShowNothingKnown();
}

void WindowModel::StatusShown(const std::string& text)
{
    SetStatus(text);
}

void WindowModel::ErrorSounded()
{
    view_.Beep();
}

void WindowModel::StepEntered(UpdateStep step)
{
    if (step == UpdateStep::Writing) {
        SetStartEnabled(false);
        view_.EnableExit(false);
    } else {
        SetProgress(0);
    }
}

void WindowModel::WriteBegun(int, int bytes)
{
    progressMax_ = std::max(bytes, 0);
    SetProgress(progress_);
}

void WindowModel::BlockDue(int, int position)
{
    SetProgress(position);
}

void WindowModel::Identified(const Identification& found)
{
    // The labels show what was read before a question failed.
    if (!found.bootVersion.empty())
        view_.ShowBootVersion(found.bootVersion);
    if (!found.biosVersion.empty()) {
        view_.ShowBiosVersion(found.biosVersion);
        view_.ShowBiosInfo(found.biosText);
    }
    if (found.answered)
        SetStartEnabled(true);
    unitLine_ = UnitLine(found.unit);
    if (awaited_ && !updater_.Running() && found.answered)
        Confirm(found);
    UpdateHints();
}

LocalTime WindowModel::Now() const
{
    return services_.now ? services_.now() : LocalTimeNow();
}

// A unit that enumerated anew as it left its boot loader shows, once back, the
// identification of the returned unit, and its write the outcome that one tells.
void WindowModel::Confirm(const Identification& back)
{
    if (!awaited_->Expired().empty()) {
        awaited_.reset();
        return;
    }
    awaited_->Present(++lastNode_, back.unit);
    if (awaited_->Back(lastNode_, back.unit).match == ReturnRules::Match::None)
        return;
    awaited_.reset();
    WrittenUnitBack(lastUpdate_, back, services_.recorder);
    failureToKeep_ = lastUpdate_.outcome == UpdateOutcome::Written ? std::string() : lastUpdate_.status;
    lastUpdateLine_ = tessaro::LastUpdateLine(SavedDevice, Now(), lastUpdate_);
    if (services_.debug)
        services_.debug->AddLine(lastUpdateLine_);
}

void WindowModel::ButStartClick()
{
    if (!updater_.Running()) {
        // The outcome of the previous run stays readable until this one starts.
        lastUpdateLine_.clear();
        failureToKeep_.clear();
        UpdateHints();
        // The device to prefer from now on; the choice may not change during the run.
        SavedDevice = ShownText();
        view_.EnableDeviceChoice(false);
    }
    UnitSession unit(updater_.Link(), shownIndex_);
    Follower follower(*this, true);
    Follow(unit, follower);
    unit.ForceWhen([this] { return view_.CtrlDown(); });
    // A logout during a write ends it at a block boundary, not mid-block.
    unit.StopWhen([this] { return sessionEnding_; });
    if (updater_.ButStartClick(unit).outcome != UpdateOutcome::Busy && sessionEnding_)
        ButExitClick();
}

void WindowModel::Finished(const UpdateResult& result)
{
    SetStartEnabled(true);
    view_.EnableExit(true);
    SetProgress(0);
    view_.EnableDeviceChoice(true);
    lastUpdate_ = result;
    awaited_.reset();
    if (result.AwaitsReturn() && result.unit.Known()) {
        awaited_.emplace(*services_.clock);
        awaited_->Await(0, result.unit);
    }
    // A device list rebuild after the run (the unit pulled mid-write) clears the
    // panel; the failure is shown again after it, as when the rebuild runs before
    // the failing block. The outcome also stays in the hint and the log.
    // It stays until the operator starts another update or chooses another device.
    const bool failed = FailedOutcome(result.outcome) && result.outcome != UpdateOutcome::Busy;
    failureToKeep_ = failed ? result.status : std::string();
    lastUpdateLine_ = tessaro::LastUpdateLine(SavedDevice, Now(), result);
    if (services_.debug) {
        // The unit is its chip; the serial text in the line below may be shared.
        services_.debug->AddLine("Unit " + SavedDevice + ": " + UnitText(result.unit));
        services_.debug->AddLine(lastUpdateLine_);
        if (!result.recordId.empty())
            services_.debug->AddLine("Record " + result.recordId);
    }
    UpdateHints();
}

bool WindowModel::ChosenDeviceDenied() const
{
    if (!ComHid || shownIndex_ < 0 || static_cast<std::size_t>(shownIndex_) >= ComHid->Devices.size())
        return false;
    const auto& device = ComHid->Devices[static_cast<std::size_t>(shownIndex_)].device;
    return device && device->LastOpenError() == hid::OpenError::AccessDenied;
}

void WindowModel::UpdateHints()
{
    const bool denied = ChosenDeviceDenied();
    view_.ShowStatusHint(StatusHint(status_, denied, unitLine_, lastUpdateLine_));
    view_.ShowLedHint(denied ? PermissionFixText() : std::string());
}

const std::string& WindowModel::ShownText() const
{
    static const std::string none;
    if (shownIndex_ < 0 || static_cast<std::size_t>(shownIndex_) >= items_.size())
        return none;
    return items_[static_cast<std::size_t>(shownIndex_)];
}

void WindowModel::SetStatus(const std::string& text)
{
    // Every exchange with a device the user may not open fails as a communication
    // error; the panel names the cause instead, the hint the fix.
    const bool denied = !text.empty() && ChosenDeviceDenied();
    status_ = denied ? PermissionStatusText() : text;
    view_.ShowStatus(status_);
    UpdateHints();
}

void WindowModel::SetStartEnabled(bool enabled)
{
    if (enabled == startEnabled_)
        return;
    startEnabled_ = enabled;
    view_.EnableStart(enabled);
    // Enter starts the next update.
    if (enabled)
        view_.FocusStart();
}

void WindowModel::SetProgress(int position)
{
    // A position outside the range goes to the nearer bound.
    progress_ = std::clamp(position, 0, progressMax_);
    view_.ShowProgress(progress_, progressMax_);
}

void WindowModel::SetLed(bool on, Rgb colour)
{
    ledColour_ = colour;
    view_.ShowLed(on, ledColour_);
}

} // namespace tessaro
