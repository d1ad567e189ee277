/*
 * Passes each event of a write to InterruptFollower first, so that its own handling still runs,
 * and then to the progress display if there is one.
 */
#include "cli/cli_view.h"

#include <cstdio>

namespace tessaro::cli {

void CliView::WriteBegun(int blocks, int bytes)
{
    InterruptFollower::WriteBegun(blocks, bytes);
    writing_ = true;
    if (progress_)
        progress_->Start(bytes);
}

void CliView::BlockStarted(int index, int position)
{
    InterruptFollower::BlockStarted(index, position);
    if (writing_ && progress_)
        progress_->Update(position);
}

void CliView::WriteEnded(int blocksWritten)
{
    InterruptFollower::WriteEnded(blocksWritten);
    FinishProgress();
}

void CliView::FinishProgress()
{
    writing_ = false;
    if (progress_)
        progress_->Finish();
}

void CliView::ErrorSounded()
{
    // writing_ falls here too, so a block event after the error cannot redraw the ended bar.
    FinishProgress();
    if (audibleBeep) {
        std::fputc('\a', stderr);
        std::fflush(stderr);
    }
}

} // namespace tessaro::cli
