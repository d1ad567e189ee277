#pragma once
// The main window on Win32: the controls of the design, drawn by the system's
// common controls (version 6, selected by the executable's manifest) and by our own
// LED and gradient bar. It only shows what it is told (as the window model's view)
// and reports what the operator does; what to show and what a click means is the
// model's business.
// Texts are 8-bit text in the ANSI code page, as the core keeps them.
#include "app/form_design.h"
#include "app/win32/win_controls.h"
#include "app/window_view.h"

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace tessaro::win32 {

// The window's labels that show values, by their design names.
enum class Label { LabBiosVersion, LabSDBoot, LabSDBios, LabBiosInfo };

// Every control of the design, for tests and for the binding's focus rules.
enum class Control {
    GroupBox1,
    Label1,
    LabBiosVersion,
    GroupBox2,
    cbHid,
    LED1,
    Label2,
    LabSDBoot,
    LabBvers,
    LabSDBios,
    LabBiosInfo,
    Panel1,
    ButStart,
    ButExit,
    sBar,
    pBar,
};

// What the operator does, named after the window's handlers. Any may stay empty.
struct MainViewEvents {
    std::function<void()> FormShow;                   // first show, once
    std::function<void(bool ctrlHeld)> ButStartClick; // Ctrl as it was at the click
    std::function<void()> ButExitClick;
    std::function<void()> cbHidDropDown; // the list opens, before it shows
    std::function<void()> cbHidChange;   // the operator chose an entry
    std::function<void()> FormClose;     // the window closes, by any way
    std::function<void()> EndSession;    // the user's session ends (logout, shutdown)
};

class TWinMainView final : public WindowView {
public:
    explicit TWinMainView(MainViewEvents events = {});
    ~TWinMainView() override;
    TWinMainView(const TWinMainView&) = delete;
    TWinMainView& operator=(const TWinMainView&) = delete;

    // Creates the window hidden, at the system's first position with the designed
    // client size. False when the system refused a window or class.
    bool Create(const std::string& caption);
    HWND Handle() const { return window_; }
    HWND ControlHandle(Control control) const;
    // Shows the window (the first show raises FormShow).
    void Show(int showCmd = SW_SHOWNORMAL);
    // Closes the window as the close box does: FormClose, then the window goes.
    void Close();

    void SetCaption(const std::string& text);
    void SetLabelText(Label label, const std::string& text);
    std::string LabelText(Label label) const;

    // cbHid. Setting the items or the index from here raises no change event.
    void SetDeviceItems(const std::vector<std::string>& items);
    int DeviceCount() const;
    void SetDeviceIndex(int index); // -1: none
    int DeviceIndex() const;
    std::string DeviceText() const;

    void SetLedActive(bool on);
    void SetLedColorOn(design::Rgb color);
    design::Rgb LedShownColor() const { return led_.Shown(); }

    void SetProgressMin(int value);
    void SetProgressMax(int value);
    void SetProgressPosition(int value);
    int ProgressPosition() const { return progress_.position; }
    int ProgressMax() const { return progress_.max; }

    void SetStartEnabled(bool enabled);
    void SetExitEnabled(bool enabled);
    bool StartEnabled() const;
    bool ExitEnabled() const;

    void SetStatusText(const std::string& text);
    std::string StatusText() const;
    // Tooltip of the status panel alone; the progress panel shows none.
    void SetStatusToolTip(const std::string& text);
    std::string StatusToolTip() const;

    // The error sound.
    static void ErrorBeep();
    // What developer mode's ShowDebugWindow shows.
    void SetDebugWindow(std::function<void()> show) { showDebugWindow_ = std::move(show); }
    // The LED's hover text, as last told.
    std::string LedToolTip() const { return ledToolTip_; }

    // The window model's view.
    void ShowTitle(const std::string& title) override { SetCaption(title); }
    void ShowImageVersion(const std::string& text) override { SetLabelText(Label::LabBiosVersion, text); }
    void ShowBootVersion(const std::string& text) override { SetLabelText(Label::LabSDBoot, text); }
    void ShowBiosVersion(const std::string& text) override { SetLabelText(Label::LabSDBios, text); }
    void ShowBiosInfo(const std::string& text) override { SetLabelText(Label::LabBiosInfo, text); }
    void ShowStatus(const std::string& text) override { SetStatusText(text); }
    void ShowStatusHint(const std::string& utf8) override;
    void ShowLedHint(const std::string& utf8) override;
    void ShowDevices(const std::vector<std::string>& texts, int selected) override;
    void ShowLed(bool on, Rgb onColour) override;
    void ShowProgress(int position, int maximum) override;
    void EnableStart(bool enabled) override { SetStartEnabled(enabled); }
    // START UPDATE takes the focus unless the operator put it on another control
    // that can still take it.
    void FocusStart() override;
    void EnableExit(bool enabled) override { SetExitEnabled(enabled); }
    void EnableDeviceChoice(bool enabled) override;
    void Beep() override { ErrorBeep(); }
    void PumpMessages() override { ProcessMessages(); }
    // Is the Ctrl key down? As of the input message being handled, so a click
    // carries the key as it was at the click.
    bool CtrlDown() override;
    void CloseWindow() override { Close(); }
    void ShowDebugWindow() override;
    // The standard error box (win_error_box.h), titled with the caption.
    void ShowErrorBox(const std::string& message) override;

    // For the message pump: handles the window's keyboard navigation (Tab, arrow
    // keys, Enter on a button). True when the message was used and must not be
    // dispatched.
    bool PreTranslate(MSG& message);
    // Dispatches the pending messages, as the core's processing points ask.
    void ProcessMessages();

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static LRESULT CALLBACK ControlProc(HWND control, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR,
                                        DWORD_PTR self);
    void SetFocusTo(HWND control);
    LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
    bool CreateControls();
    HWND Child(const char* cls, const char* text, DWORD style, HWND parent, const design::Rect& rect, int id,
               HFONT font);
    void InvalidateProgress();

    MainViewEvents events_;
    HWND window_ = nullptr;
    HWND controls_[static_cast<int>(Control::pBar) + 1] = {};
    HFONT windowFont_ = nullptr;
    HFONT labelFont_ = nullptr;
    HFONT buttonFont_ = nullptr;
    HBRUSH panelBrush_ = nullptr;
    LedState led_;
    GradientState progress_;
    int drawnFill_ = -1;
    const design::Rgb panelColor_ = design::kPanelColor;
    std::string statusText_;
    std::string statusToolTip_;
    std::string ledToolTip_;
    HWND toolTips_ = nullptr;
    std::function<void()> showDebugWindow_;
    // The control the operator last put the focus on (by mouse or keys); null: none.
    HWND operatorFocus_ = nullptr;
    bool settingFocus_ = false;
    bool listOpen_ = false; // cbHid's list is open
    bool shown_ = false;
    bool closing_ = false;
};

} // namespace tessaro::win32
