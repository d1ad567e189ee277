#pragma once
// The main window's behaviour without a toolkit: the device choice, what the labels,
// the status panel, the buttons, the progress bar and the LED show, the settings file
// and the window placement. A view (window_view.h) draws what the model tells it and
// forwards the operator's events; time and timers go through the injected clock and
// the core's event loop.
#include "app/settings/ini_file.h"
#include "app/settings/placement_rules.h"
#include "app/window_texts.h"
#include "app/window_view.h"
#include "update/bios_updater.h"
#include "update/firmware_image.h"
#include "update/return_rules.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessaro {

class Clock;
class DebugLog;
class IdeWindowFinder;
class LoopRegistration;
class TComHid;
namespace hid {
class HidBackend;
}

// What the window takes from its surroundings. The program passes the real things;
// tests pass fakes (a simulated backend, a fake clock, a fixed time).
struct WindowServices {
    std::function<std::shared_ptr<hid::HidBackend>()> makeBackend; // null: hidapi
    Clock* clock = nullptr;                                        // null: the real clock
    DebugLog* debug = nullptr;                                     // the debug window's log; null: none
    std::filesystem::path exePath;                                 // the running executable
    std::filesystem::path settingsFile;                            // empty: Tessaro_Update.ini beside the executable
    std::vector<std::string> args;                                 // command-line arguments after the program name
    IdeWindowFinder* ideFinder = nullptr;                          // null: the system's
    std::function<LocalTime()> now;                                // the local time; null: the system's
    UpdateRecorder* recorder = nullptr;                            // where each update attempt is kept; null: nowhere
};

class WindowModel final : private SessionObserver {
public:
    // Between the show and the device link's creation.
    static constexpr std::chrono::milliseconds kStartupDelay{100};
    static constexpr Rgb kLedYellow{255, 255, 0};
    static constexpr Rgb kLedLime{0, 255, 0};

    WindowModel(LoadedImage image, WindowServices services, WindowView& view, PlacementWindow& placement);
    ~WindowModel() override;
    WindowModel(const WindowModel&) = delete;
    WindowModel& operator=(const WindowModel&) = delete;

    // -- the view's events --
    // The window has been created (its controls exist): the settings file and the title.
    void FormCreate();
    // Just before the window first appears: the stored placement is applied.
    void BeforeFirstShow();
    // The window is shown for the first time.
    void FormShow();
    // The list of `cbHid` opens.
    void cbHidDropDown();
    // The operator chose entry `index` of `cbHid` (mouse or keyboard).
    void UserChose(int index);
    // The view shows entry `index` now (set without a choice of the operator's).
    void ShownIndexIs(int index) { shownIndex_ = index; }
    void ButStartClick();
    void ButExitClick();
    // The window is asked to close (EXIT, close box, system menu, keyboard): the
    // placement and the remembered device are stored. Only the first request counts;
    // an update still running goes on to its end.
    void CloseRequested();
    // The session ends (logout): a write stops at its next block boundary and the
    // window then closes as on EXIT; otherwise it closes at once.
    void EndSession();
    // A device came or went, where the window system tells the window itself.
    void DeviceChangeNotified();

    // -- operations of the window's design --
    void Startup();
    void RefreshDeviceList();
    void cbHidChange();
    void ClearInfo();
    bool QueryDevice();

    // State shared with the settings file and the device link.
    std::string PrevText;
    std::string SavedDevice;
    TComHid* ComHid = nullptr; // owned; made by Startup

    int ShownIndex() const { return shownIndex_; }
    const std::string& ShownText() const;
    BiosUpdater& Updater() { return updater_; }
    const ImageHeader& Header() const { return image_.header; }
    IniFile& Settings() { return iniFile_; }
    FormPlacement& Placement() { return placement_; }
    UpdateResult LastUpdate() const { return lastUpdate_; }
    // The last update's outcome with serial text and time; empty while a run goes on.
    const std::string& LastUpdateLine() const { return lastUpdateLine_; }

private:
    class Follower;

    // Is the chosen device listed but closed to this user?
    bool ChosenDeviceDenied() const;
    // Hover texts of the status panel and the LED, from what they show now.
    void UpdateHints();
    void SetStatus(const std::string& text);
    void SetStartEnabled(bool enabled);
    void SetProgress(int position);
    void SetLed(bool on, Rgb colour);
    // The device part back to "nothing known": "---" labels, start disabled, progress 0.
    void ShowNothingKnown();
    // Makes `unit` tell this window, and pump its messages, while it is the one shown.
    void Follow(UnitSession& unit, Follower& follower);
    LocalTime Now() const;
    // A write whose unit left unidentified: the same chip back in time confirms it.
    void Confirm(const Identification& back);

    // What the session tells, drawn on the view.
    void IdentificationBegun() override;
    void StatusShown(const std::string& text) override;
    void ErrorSounded() override;
    void StepEntered(UpdateStep step) override;
    void WriteBegun(int blocks, int bytes) override;
    void BlockDue(int index, int position) override;
    // The unit each identification found: the labels, and the hint's unit.
    void Identified(const Identification& found) override;
    // What an update run ended with: the buttons back, kept for the hint and the debug log.
    void Finished(const UpdateResult& result) override;

    LoadedImage image_;
    WindowServices services_;
    WindowView& view_;
    IniFile iniFile_;
    FormPlacement placement_;
    BiosUpdater updater_;
    std::unique_ptr<LoopRegistration> startupTimer_;

    std::vector<std::string> items_;
    int shownIndex_ = -1;
    std::string status_;
    bool startEnabled_ = false;
    int progress_ = 50, progressMax_ = 100;
    Rgb ledColour_ = kLedLime; // the on colour; off shows red
    // Each choice that starts an identification; an identification whose choice was
    // superseded (a rebuild handled inside it chose again) draws nothing more.
    unsigned choice_ = 0;

    UpdateResult lastUpdate_;
    std::string lastUpdateLine_;
    std::optional<ReturnRules> awaited_;
    ReturnRules::Node lastNode_ = 0;
    // The last run's failure, shown again after a list rebuild clears the panel.
    std::string failureToKeep_;
    std::string unitLine_; // the unit the last identification read; empty when none
    bool placementRestored_ = false;
    bool shown_ = false;
    bool closed_ = false;
    bool sessionEnding_ = false;
};

} // namespace tessaro
