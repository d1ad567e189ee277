#pragma once
// The main window on Qt: a thin view of the window model (window_model.h). It
// fills the designed controls with what the model tells and forwards the
// operator's events to it.
#include "app/settings/form_storage.h"
#include "app/ui/main_form.h"
#include "app/window_model.h"
#include "app/window_view.h"

#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TDebug;

namespace tessaro {

class Clock;
class IdeWindowFinder;
class TComHid;
namespace hid {
class HidBackend;
}

// What the main window takes from its surroundings. The program passes the real
// things; tests pass fakes (a simulated backend, a fake clock, a recorded beep).
struct MainServices {
    std::function<std::shared_ptr<hid::HidBackend>()> makeBackend;
    Clock* clock = nullptr;
    TDebug* debug = nullptr;
    std::filesystem::path exePath;      // the running executable
    std::filesystem::path settingsFile; // empty: Tessaro_Update.ini beside the executable
    std::vector<std::string> args;      // command-line arguments after the program name
    IdeWindowFinder* ideFinder = nullptr;
    const PlacementScreen* screen = nullptr;          // null: the real screens
    std::function<void(const std::string&)> errorBox; // the application's standard error box
    std::function<bool()> ctrlDown;                   // is the Ctrl key down?
    std::function<void()> beep;                       // the error sound
    std::function<QDateTime()> now;                   // the local time; null: the system's
    UpdateRecorder* recorder = nullptr;               // where each update attempt is kept; null: nowhere
};

// The main window: version, device choice, identification, "START UPDATE".
class TMain : public QWidget, private WindowView {
    Q_OBJECT
public:
    TMain(LoadedImage image, MainServices services, QWidget* parent = nullptr);
    ~TMain() override;

    // Controls, as designed.
    TMainForm ui;

    // The model's operations, for the program and the tests.
    void ClearInfo() { model_.ClearInfo(); }
    bool QueryDevice() { return model_.QueryDevice(); }
    void Startup() { model_.Startup(); }
    void RefreshDeviceList() { model_.RefreshDeviceList(); }
    void cbHidDropDown() { model_.cbHidDropDown(); }
    // For the entry the list shows now, however it got there.
    void cbHidChange();
    void ButStartClick() { model_.ButStartClick(); }
    void ButExitClick() { model_.ButExitClick(); }
    // The session ends (SIGTERM, SIGHUP): a write stops at its next block boundary
    // and the window then closes as on EXIT; otherwise it closes at once.
    void EndSession() { model_.EndSession(); }

    BiosUpdater& Updater() { return model_.Updater(); }
    const ImageHeader& Header() const { return model_.Header(); }
    IniFile& Settings() { return model_.Settings(); }
    FormPlacement& Placement() { return model_.Placement(); }
    UpdateResult LastUpdate() const { return model_.LastUpdate(); }
    // The last update's outcome with serial text and time; empty while a run goes on.
    const std::string& LastUpdateLine() const { return model_.LastUpdateLine(); }

    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void WatchOperatorFocus();

    // What the model tells.
    void ShowTitle(const std::string& title) override;
    void ShowImageVersion(const std::string& text) override;
    void ShowBootVersion(const std::string& text) override;
    void ShowBiosVersion(const std::string& text) override;
    void ShowBiosInfo(const std::string& text) override;
    void ShowStatus(const std::string& text) override;
    void ShowStatusHint(const std::string& utf8) override;
    void ShowLedHint(const std::string& utf8) override;
    void ShowDevices(const std::vector<std::string>& texts, int selected) override;
    void ShowLed(bool on, Rgb onColour) override;
    void ShowProgress(int position, int maximum) override;
    void EnableStart(bool enabled) override;
    void FocusStart() override;
    void EnableExit(bool enabled) override;
    void EnableDeviceChoice(bool enabled) override;
    void Beep() override;
    void PumpMessages() override;
    bool CtrlDown() override;
    void CloseWindow() override;
    void ShowDebugWindow() override;
    void ShowErrorBox(const std::string& message) override;

    MainServices services_;
    QtPlacementWindow placementWindow_;
    WindowModel model_;
    // The control the operator last put the focus on (click, Tab, shortcut); focus
    // that Qt moves by itself (window activation, a focused button disabled) is not it.
    QPointer<QWidget> operatorFocus_;

public:
    // The model's state shared with the settings file and the device link.
    std::string& PrevText = model_.PrevText;
    std::string& SavedDevice = model_.SavedDevice;
    TComHid*& ComHid = model_.ComHid;
};

} // namespace tessaro
