#pragma once
// Signals while the Bios is written. Ctrl-C, and SIGTERM and SIGHUP as a session or
// service manager sends them, ask the write to stop at the next block boundary: the
// block under way ends whole and no further Write Flash goes out. Any number of
// further signals changes nothing: the program reports and records what really
// happened, a stopped write as stopped.
#include "update/session_observer.h"

namespace tessaro::cli {

class InterruptGuard {
public:
    // Installs the handlers. They stay until the program ends: a signal after the
    // guard is gone ends the program at once with 128 + the first signal's number,
    // never by the signal's default action.
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

    static bool Requested();
    // 128 + the number of the first signal caught.
    static int ExitCode();
    // A block is being written by the calling thread.
    static void SetInBlock(bool inBlock);
    // The calling thread's device is being written: its blocks have begun and are
    // neither all written nor stopped.
    static void SetWriting(bool writing);
    // The number of devices being written now.
    static int Writing();
};

// Tells the guard where the calling thread's write is, from its session's events.
class InterruptFollower : public SessionObserver {
public:
    void WriteBegun(int, int) override { InterruptGuard::SetWriting(true); }
    void BlockStarted(int, int) override { InterruptGuard::SetInBlock(true); }
    void BlockEnded(int, bool) override { InterruptGuard::SetInBlock(false); }
    void WriteEnded(int) override { InterruptGuard::SetWriting(false); }
};

// A closed standard output or error must not end the program mid-write: writes to
// them fail instead, and the program reports that at its end.
void IgnoreBrokenPipes();

} // namespace tessaro::cli
