/*
 * Passes the write's positions on to the progress display, and ends it on position 0, on a beep or
 * when the command asks.
 */
#include "cli/cli_view.h"

#include <QCoreApplication>

#include <cstdio>

namespace tessaro::cli {

void CliView::SetProgressMax(int max)
{
    writing_ = true;
    if (progress_)
        progress_->Start(max);
}

void CliView::SetProgress(int position)
{
    // The update sets 0 once the blocks are done or a step failed.
    if (position == 0)
        FinishProgress();
    else if (writing_ && progress_)
        progress_->Update(position);
}

void CliView::FinishProgress()
{
    // Cleared so that a late position cannot reopen an ended bar; SetProgressMax sets it again.
    writing_ = false;
    if (progress_)
        progress_->Finish();
}

void CliView::ProcessMessages()
{
    QCoreApplication::processEvents();
}

void CliView::Beep()
{
    FinishProgress();
    if (audibleBeep) {
        std::fputc('\a', stderr);
        std::fflush(stderr);
    }
}

} // namespace tessaro::cli
