#pragma once
// Progress of a Bios write: a bar redrawn in place on a terminal, one line per
// block when the output goes to a file or pipe, or nothing at all.
#include <cstdio>
#include <string>

namespace tessaro::cli {

class Progress {
public:
    enum class Style { None, Bar, Lines };

    Progress(Style style, std::FILE* out) : style_(style), out_(out) {}

    // The write begins: `maxPosition` is the number of bytes to be written.
    void Start(int maxPosition);
    // The position of the block about to be written (its end, in bytes).
    void Update(int position);
    // Ends the bar's line, so what follows starts on a line of its own.
    void Finish();

    // "block 5/39", or the bar with the same numbers.
    static std::string Text(Style style, int block, int blocks);

private:
    Style style_;
    std::FILE* out_;
    int blocks_ = 0;
    int shown_ = 0;
    bool open_ = false; // a bar is on screen without its line ended
    bool started_ = false;
};

} // namespace tessaro::cli
