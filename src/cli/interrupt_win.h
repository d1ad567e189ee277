#pragma once
// The console's stop requests on Windows, which has no SIGTERM or SIGHUP: Ctrl-C and
// Ctrl-Break come as SIGINT does, the console's closing (and the user's logoff or
// the system's shutdown) as SIGTERM does.
namespace tessaro::cli::detail {

using StopHandler = void (*)(int signal);

// Sends the console's events to `onStop` from now on, in place of the C library's
// handling, also in a process started with Ctrl-C ignored.
void InstallConsoleStop(StopHandler onStop);

// What the handler does with one event (run by the system on a thread of its own).
// Ctrl-C and Ctrl-Break: told, and the program goes on (true). A closing: told, and
// the call does not return, since returning ends the process at once: the program
// ends itself once its writes have stopped at their block boundary, and the system
// ends it a few seconds after the close at the latest. Other events: false.
bool OnConsoleEvent(unsigned long event);

} // namespace tessaro::cli::detail
