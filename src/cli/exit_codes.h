#pragma once

namespace tessaro::cli {

// What scripts see; --help and the README list the same.
enum ExitCode : int {
    kExitOk = 0,       // written, or already current; list found devices
    kExitInternal = 1, // the tool cannot run (its Bios image is unusable)
    kExitUsage = 2,    // bad arguments
    kExitNoDevice = 3, // no matching device, serial or position not found, several and none named,
                       // or a serial that fits several
    kExitFailed = 4,   // the device refused or failed, could not be opened or identified, or is in use
    kExitOutput = 5,   // the command succeeded but its result could not be written
    kExitRecord = 6,   // the history could not be used: with --history-required no write started
                       // without its record; history: file unusable or server unreachable
    // A signal during the write ends the program with 128 + its number (130 for Ctrl-C).
};

} // namespace tessaro::cli
