#include "cli/cli_view.h"

#include <QCoreApplication>

#include <cstdio>

namespace tessaro::cli {

void CliView::SetStatus(const std::string& text)
{
    if (inBlock)
        inBlock(false);
    status = text;
    if (onStatus)
        onStatus(text);
}

void CliView::SetProgressMax(int max)
{
    writing_ = true;
    if (writing)
        writing(true);
    if (progress_)
        progress_->Start(max);
}

void CliView::SetProgress(int position)
{
    if (inBlock)
        inBlock(false);
    // The update sets 0 once the blocks are done or a step failed.
    if (position == 0)
        FinishProgress();
    else if (writing_ && progress_)
        progress_->Update(position);
}

void CliView::FinishProgress()
{
    if (writing_ && writing)
        writing(false);
    writing_ = false;
    if (progress_)
        progress_->Finish();
}

bool CliView::StopRequested()
{
    const bool stopNow = stop && stop();
    if (!stopNow && writing_ && inBlock)
        inBlock(true);
    return stopNow;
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
