#pragma once
// What the main window's model tells a view to show and do. One implementation per
// toolkit (Qt on Linux, Win32 controls on Windows); each only fills its controls and
// forwards the operator's events to the model. Every decision (which entry is chosen,
// what a label or the status panel says, when a button is enabled, the LED's colour,
// the progress) is the model's.
//
// Texts are 8-bit in the ANSI code page, as the core keeps them, except the hints,
// which are UTF-8 because they name files and users. A view creates its controls in
// the designed start state (labels "---", START UPDATE disabled, EXIT enabled, the
// LED off, the progress bar at 50 of 100); the model tells only changes from there.
#include <cstdint>
#include <string>
#include <vector>

namespace tessaro {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

class WindowView {
public:
    virtual ~WindowView() = default;

    // The application title: the window's caption and its taskbar entry.
    virtual void ShowTitle(const std::string& title) = 0;
    // `LabBiosVersion`, `LabSDBoot`, `LabSDBios`, `LabBiosInfo`.
    virtual void ShowImageVersion(const std::string& text) = 0;
    virtual void ShowBootVersion(const std::string& text) = 0;
    virtual void ShowBiosVersion(const std::string& text) = 0;
    virtual void ShowBiosInfo(const std::string& text) = 0;
    // The status panel (the first panel of the status bar); one line, "\r\n" inside.
    virtual void ShowStatus(const std::string& text) = 0;
    // Hover texts of the status panel and of the LED; empty: none.
    virtual void ShowStatusHint(const std::string& utf8) = 0;
    virtual void ShowLedHint(const std::string& utf8) = 0;
    // Refills `cbHid` with `texts` and selects `selected` (-1: none, the text empty).
    // Set from the program, so it raises no change event of the view's own.
    virtual void ShowDevices(const std::vector<std::string>& texts, int selected) = 0;
    // The LED: `on` shows `onColour`, off shows its off colour (red).
    virtual void ShowLed(bool on, Rgb onColour) = 0;
    // The progress bar, 0 <= position <= maximum.
    virtual void ShowProgress(int position, int maximum) = 0;
    virtual void EnableStart(bool enabled) = 0;
    // START UPDATE has just been enabled: it takes the keyboard focus, so that Enter
    // starts the next update, unless the operator has put the focus on another control
    // that can still take it.
    virtual void FocusStart() = 0;
    virtual void EnableExit(bool enabled) = 0;
    // The device choice `cbHid`, locked during a write.
    virtual void EnableDeviceChoice(bool enabled) = 0;

    // The error sound.
    virtual void Beep() = 0;
    // Runs the window's pending messages (clicks, list choices, device changes) to
    // their end; the model calls it at its fixed points.
    virtual void PumpMessages() = 0;
    // Is the Ctrl key down now?
    virtual bool CtrlDown() = 0;
    // Closes the window as its close box does: the view then tells the model
    // `CloseRequested`.
    virtual void CloseWindow() = 0;
    // Shows the debug window (developer mode).
    virtual void ShowDebugWindow() = 0;
    // The application's standard error box (errors of the settings storage).
    virtual void ShowErrorBox(const std::string& message) = 0;
};

} // namespace tessaro
