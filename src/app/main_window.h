#pragma once
#include "app/settings/form_storage.h"
#include "app/settings/ini_file.h"
#include "app/ui/main_form.h"
#include "platform/qt/qt_text.h"
#include "update/bios_updater.h"
#include "update/firmware_image.h"
#include "update/return_rules.h"

#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TDebug;

namespace tessaro {

class Clock;
class IdeWindowFinder;
class TComHid;
namespace hid { class HidBackend; }

// What the main window takes from its surroundings. The program passes the real
// things; tests pass fakes (a simulated backend, a fake clock, a recorded beep).
struct MainServices {
    std::function<std::shared_ptr<hid::HidBackend>()> makeBackend;
    Clock* clock = nullptr;
    TDebug* debug = nullptr;
    std::filesystem::path exePath;             // the running executable
    std::filesystem::path settingsFile;        // empty: Tessaro_Update.ini beside the executable
    std::vector<std::string> args;             // command-line arguments after the program name
    IdeWindowFinder* ideFinder = nullptr;
    const PlacementScreen* screen = nullptr;   // null: the real screens
    std::function<void(const std::string&)> errorBox; // the application's standard error box
    std::function<bool()> ctrlDown;            // is the Ctrl key down?
    std::function<void()> beep;                // the error sound
    std::function<QDateTime()> now;            // the local time; null: the system's
    UpdateRecorder* recorder = nullptr;        // where each update attempt is kept; null: nowhere
};

// The main window: version, device choice, identification, "START UPDATE".
class TMain : public QWidget, private SessionObserver {
    Q_OBJECT
public:
    TMain(LoadedImage image, MainServices services, QWidget* parent = nullptr);
    ~TMain() override;

    // Controls, as designed.
    TMainForm ui;

    // Display.
    void ClearInfo();
    bool QueryDevice();

    // Device selection.
    void Startup();
    void RefreshDeviceList();
    void cbHidDropDown();
    void cbHidChange();

    // Buttons.
    void ButStartClick();
    void ButExitClick();
    // The session ends (SIGTERM, SIGHUP): a write stops at its next block boundary
    // and the window then closes as on EXIT; otherwise it closes at once.
    void EndSession();

    // State shared with the settings file and the device link.
    std::string PrevText;
    std::string SavedDevice;
    TComHid* ComHid = nullptr;
    BiosUpdater& Updater() { return updater_; }
    const ImageHeader& Header() const { return image_.header; }
    IniFile& Settings() { return iniFile_; }
    FormPlacementStorage& Placement() { return formStorage_; }
    UpdateResult LastUpdate() const { return lastUpdate_; }
    // The last update's outcome with serial text and time; empty while a run goes on.
    const std::string& LastUpdateLine() const { return lastUpdateLine_; }

    void setVisible(bool visible) override;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void FormCreate();
    void WatchOperatorFocus();
    void FormShow();
    void FormClose();
    std::string ShownText() const;
    // Is the chosen device listed but closed to this user?
    bool ChosenDeviceDenied() const;
    // Tooltips of the status panel and the LED, from what they show now.
    void UpdateHints();

    // The controls identification and the update draw on.
    void SetBootLabel(const std::string& text);
    void SetBiosLabel(const std::string& text);
    void SetBiosInfo(const std::string& text);
    void SetStatus(const std::string& text);
    void SetStartEnabled(bool enabled);
    // The device part back to "nothing known": "---" labels, start disabled, progress 0.
    void ShowNothingKnown();
    bool ForceRequested() const;
    // Opens a session on the chosen entry that this window follows.
    void Follow(UnitSession& unit);

    // What the session tells, drawn on the controls.
    void IdentificationBegun() override;
    void StatusShown(const std::string& text) override;
    void ErrorSounded() override;
    void StepEntered(UpdateStep step) override;
    void WriteBegun(int blocks, int bytes) override;
    void BlockDue(int index, int position) override;
    // The unit each identification found: the labels, and the tooltip's unit.
    void Identified(const Identification& found) override;
    // What an update run ended with: the buttons back, kept for the tooltip and the debug log.
    void Finished(const UpdateResult& result) override;

    LoadedImage image_;
    MainServices services_;
    IniFile iniFile_;
    FormPlacementStorage formStorage_;
    BiosUpdater updater_;
    UpdateResult lastUpdate_;
    std::string lastUpdateLine_;
    // A write whose unit left unidentified: the same chip back in time confirms it.
    std::optional<ReturnRules> awaited_;
    ReturnRules::Node lastNode_ = 0;
    void Confirm(const Identification& back);
    // The last run's failure, shown again after a list rebuild clears the panel.
    std::string failureToKeep_;
    QString unitLine_; // the unit the last identification read; empty when none
    bool placementRestored_ = false;
    bool shown_ = false;
    bool closed_ = false;
    bool sessionEnding_ = false;
    // The control the operator last put the focus on (click, Tab, shortcut); focus
    // that Qt moves by itself (window activation, a focused button disabled) is not it.
    QPointer<QWidget> operatorFocus_;
};

} // namespace tessaro
