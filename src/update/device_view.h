#pragma once
#include <string>

namespace tessaro {

// The surface that identification and the update write to: the main window's
// labels, buttons, status panel and progress bar, or a terminal, or a test. It
// shows texts and takes the operator's input; what happened, as values, goes to the
// session's observer.
class DeviceView {
public:
    virtual ~DeviceView() = default;

    virtual void SetBootLabel(const std::string& text) = 0;  // boot loader version
    virtual void SetBiosLabel(const std::string& text) = 0;  // device Bios version
    virtual void SetBiosInfo(const std::string& text) = 0;   // device Bios text
    virtual void SetStatus(const std::string& text) = 0;     // the status panel
    virtual void SetStartEnabled(bool enabled) = 0;
    virtual void SetExitEnabled(bool enabled) = 0;
    virtual void SetProgressMax(int max) = 0;
    virtual void SetProgress(int position) = 0;
    // Lets queued events run (window messages, device changes, input reports).
    virtual void ProcessMessages() = 0;
    // The error sound.
    virtual void Beep() = 0;
    // Whether the operator asks to write even a current Bios (the Ctrl key).
    virtual bool ForceRequested() = 0;

    // An update starts on the entry shown: remember it as the device to prefer.
    virtual void RememberShownDevice() {}
    // While an update runs, the device choice must not change.
    virtual void LockDeviceChoice(bool locked) { (void)locked; }
};

// A view without a screen: keeps the status panel's text and shows nothing else;
// no events of its own to let run.
class StatusOnlyView : public DeviceView {
public:
    std::string status;

    void SetBootLabel(const std::string&) override {}
    void SetBiosLabel(const std::string&) override {}
    void SetBiosInfo(const std::string&) override {}
    void SetStatus(const std::string& text) override { status = text; }
    void SetStartEnabled(bool) override {}
    void SetExitEnabled(bool) override {}
    void SetProgressMax(int) override {}
    void SetProgress(int) override {}
    void ProcessMessages() override {}
    void Beep() override {}
    bool ForceRequested() override { return false; }
};

// Puts the device part of the view back to "nothing known": "---" labels, start
// disabled, empty status, progress 0; then lets pending events run.
void ClearInfo(DeviceView& view);

} // namespace tessaro
