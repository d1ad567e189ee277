/*
 * Turns the byte positions of a write into block numbers and prints them as a bar or as lines.
 * Start fixes the total, Update prints once per new block, and Finish ends the bar's line; outside
 * Start and Finish, Update prints nothing.
 */
#include "cli/progress.h"

#include <algorithm>

namespace tessaro::cli {
namespace {

constexpr int kBlockSize = 256;
constexpr int kBarWidth = 30;

} // namespace

std::string Progress::Text(Style style, int block, int blocks)
{
    std::string text;
    if (style == Style::Bar) {
        // 5 of 39 blocks fill 5 * 30 / 39 = 3 cells; with no blocks the bar is full and the
        // division is skipped.
        const int filled = blocks > 0 ? std::clamp(block * kBarWidth / blocks, 0, kBarWidth) : kBarWidth;
        text += '[';
        text.append(std::size_t(filled), '#');
        text.append(std::size_t(kBarWidth - filled), '.');
        text += "] ";
    }
    text += "block ";
    text += std::to_string(block);
    text += '/';
    text += std::to_string(blocks);
    return text;
}

void Progress::Start(int maxPosition)
{
    started_ = true;
    shown_ = 0;
    // Rounds up, so 257 bytes count as 2 blocks.
    blocks_ = maxPosition > 0 ? (maxPosition + kBlockSize - 1) / kBlockSize : 0;
}

void Progress::Update(int position)
{
    if (!started_ || style_ == Style::None || position <= 0)
        return;
    // A position is a block's end: 256 is block 1, 257 already block 2.
    const int block = std::min((position + kBlockSize - 1) / kBlockSize, blocks_);
    if (block == shown_)
        return;
    shown_ = block;
    const std::string text = Text(style_, block, blocks_);
    if (style_ == Style::Bar) {
        std::fprintf(out_, "\r%s", text.c_str());
        open_ = true;
    } else {
        std::fprintf(out_, "%s\n", text.c_str());
    }
    std::fflush(out_);
}

void Progress::Finish()
{
    started_ = false;
    if (open_) {
        std::fputc('\n', out_);
        std::fflush(out_);
        open_ = false;
    }
}

} // namespace tessaro::cli
