#pragma once
// Ctrl-C while the Bios is written: the first one asks the write to stop at the
// next block boundary, a second one ends the program at once.
namespace tessaro::cli {

class InterruptGuard {
public:
    InterruptGuard();  // installs the handler
    ~InterruptGuard(); // puts the previous one back
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    static bool Requested();
};

} // namespace tessaro::cli
