#pragma once
// A block of lines at the bottom of a terminal, redrawn in place: one progress
// line per device being written. Other output goes above it.
#include <cstdio>
#include <string>
#include <vector>

namespace tessaro::cli {

class LineBlock {
public:
    explicit LineBlock(std::FILE* out) : out_(out) {}

    // Replaces the lines drawn before with `lines`.
    void Show(const std::vector<std::string>& lines);
    // Takes the lines off the screen; the cursor is where they began.
    void Clear();

private:
    std::FILE* out_;
    std::size_t shown_ = 0;
    std::vector<std::string> lines_; // what is on screen
};

} // namespace tessaro::cli
