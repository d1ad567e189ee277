#pragma once
// The device view of the command line: keeps the status panel text for the
// command to print, and shows the write's progress.
#include "cli/progress.h"
#include "update/device_view.h"

#include <string>

namespace tessaro::cli {

// `status` keeps the status panel's text; what was read comes from the session's events.
class CliView final : public StatusOnlyView {
public:
    explicit CliView(Progress* progress = nullptr) : progress_(progress) {}

    bool force = false;        // --force plays the Ctrl key
    bool audibleBeep = false;  // ring the terminal bell on an error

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
