#pragma once
// Signals while the Bios is written. Ctrl-C, and SIGTERM and SIGHUP as a session or
// service manager sends them, ask the write to stop at the next block boundary; a
// second one ends the program at once, but never inside a block, between its Load
// Buffer pieces and its Write Flash.
namespace tessaro::cli {

class InterruptGuard {
public:
    InterruptGuard();  // installs the handlers
    ~InterruptGuard(); // puts the previous ones back
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    static bool Requested();
    // 128 + the number of the first signal caught.
    static int ExitCode();
    // A block is being written by the calling thread: a second signal waits until no
    // thread is inside a block.
    static void SetInBlock(bool inBlock);
};

// A closed standard output or error must not end the program mid-write: writes to
// them fail instead, and the program reports that at its end.
void IgnoreBrokenPipes();

} // namespace tessaro::cli
