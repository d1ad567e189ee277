#pragma once

namespace tessaro::cli {

// What scripts see; --help and the README list the same.
enum ExitCode : int {
    kExitOk = 0,          // written, or already current; list found devices
    kExitInternal = 1,    // the tool cannot run (its Bios image is unusable)
    kExitUsage = 2,       // bad arguments
    kExitNoDevice = 3,    // no matching device, serial not found, or several and none named
    kExitFailed = 4,      // the device refused or failed, or could not be opened
    kExitInterrupted = 130, // Ctrl-C during the write
};

} // namespace tessaro::cli
