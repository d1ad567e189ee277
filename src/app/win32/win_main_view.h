#pragma once
// The main window on Win32: the controls of the design, drawn by the system's
// common controls (version 6, selected by the executable's manifest) and by our own
// LED and gradient bar. It only shows what it is told and reports what the operator
// does; what to show and what a click means is the window model's business.
// Texts are 8-bit text in the ANSI code page, as the core keeps them.
#include "app/form_design.h"
#include "app/win32/win_controls.h"

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace tessaro::win32 {

// The window's labels that show values, by their design names.
enum class Label { LabBiosVersion, LabSDBoot, LabSDBios, LabBiosInfo };

// Every control of the design, for tests and for the binding's focus rules.
enum class Control {
    GroupBox1, Label1, LabBiosVersion,
    GroupBox2, cbHid, LED1, Label2, LabSDBoot, LabBvers, LabSDBios, LabBiosInfo,
    Panel1, ButStart, ButExit,
    sBar, pBar,
};

// What the operator does, named after the window's handlers. Any may stay empty.
struct MainViewEvents {
    std::function<void()> FormShow;                 // first show, once
    std::function<void(bool ctrlHeld)> ButStartClick; // Ctrl as it was at the click
    std::function<void()> ButExitClick;
    std::function<void()> cbHidDropDown;            // the list opens, before it shows
    std::function<void()> cbHidChange;              // the operator chose an entry
    std::function<void()> FormClose;                // the window closes, by any way
};

class TWinMainView {
public:
    explicit TWinMainView(MainViewEvents events = {});
    ~TWinMainView();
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

    // Enabling START UPDATE gives it the focus, so Enter starts the next update,
    // unless the operator is in the device list.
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
    // Is the Ctrl key down right now?
    static bool CtrlDown();

    // For the message pump: handles the window's keyboard navigation (Tab, arrow
    // keys, Enter on a button). True when the message was used and must not be
    // dispatched.
    bool PreTranslate(MSG& message);
    // Dispatches the pending messages, as the core's processing points ask.
    void ProcessMessages();

private:
    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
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
    std::string statusToolTip_;
    bool listOpen_ = false; // cbHid's list is open
    bool shown_ = false;
    bool closing_ = false;
};

} // namespace tessaro::win32
