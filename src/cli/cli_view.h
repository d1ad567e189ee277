#pragma once
// The device view of the command line: keeps the status panel text for the
// command to print, and shows the write's progress.
#include "cli/progress.h"
#include "update/device_view.h"

#include <functional>
#include <string>

namespace tessaro::cli {

class CliView final : public DeviceView {
public:
    explicit CliView(Progress* progress = nullptr) : progress_(progress) {}

    std::string status; // the status panel's text; what was read comes from the session's events
    bool force = false;        // --force plays the Ctrl key
    bool audibleBeep = false;  // ring the terminal bell on an error
    std::function<void(const std::string&)> onStatus;  // each status panel text, as it is set

    void SetBootLabel(const std::string&) override {}
    void SetBiosLabel(const std::string&) override {}
    void SetBiosInfo(const std::string&) override {}
    void SetStatus(const std::string& text) override;
    void SetStartEnabled(bool) override {}
    void SetExitEnabled(bool) override {}
    void SetProgressMax(int max) override;
    void SetProgress(int position) override;
    void ProcessMessages() override;
    void Beep() override;
    bool ForceRequested() override { return force; }

    // Ends a progress bar still on screen.
    void FinishProgress();

private:
    Progress* progress_;
    bool writing_ = false;
};

} // namespace tessaro::cli
