#pragma once
// What the command line shows of an update while it runs: the write's progress and
// the terminal bell on an error, from the session's events.
#include "cli/interrupt.h"
#include "cli/progress.h"

namespace tessaro::cli {

// Follows the write for signal handling too: a stop is taken at a block boundary.
class CliView : public InterruptFollower {
public:
    explicit CliView(Progress* progress = nullptr) : progress_(progress) {}

    bool audibleBeep = false; // ring the terminal bell on an error

    void WriteBegun(int blocks, int bytes) override;
    void BlockStarted(int index, int position) override;
    void WriteEnded(int blocksWritten) override;
    void ErrorSounded() override;

    // Ends a progress bar still on screen.
    void FinishProgress();

private:
    Progress* progress_;
    bool writing_ = false;
};

} // namespace tessaro::cli
