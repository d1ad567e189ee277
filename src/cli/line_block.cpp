#include "cli/line_block.h"

namespace tessaro::cli {

void LineBlock::Clear()
{
    // Up one line and erase it, once per line drawn.
    for (; shown_ > 0; --shown_)
        std::fputs("\x1b[1A\x1b[2K", out_);
    lines_.clear();
    std::fflush(out_);
}

void LineBlock::Show(const std::vector<std::string>& lines)
{
    if (lines == lines_ && shown_ == lines.size())
        return; // nothing new: no flicker, no output
    Clear();
    lines_ = lines;
    for (const auto& line : lines) {
        std::fputs(line.c_str(), out_);
        std::fputc('\n', out_);
    }
    shown_ = lines.size();
    std::fflush(out_);
}

} // namespace tessaro::cli
