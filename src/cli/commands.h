#pragma once
// The two commands of tessaro-update-cli, run on a device link whose first device
// list has arrived. Each returns the program's exit code.
#include "cli/cli_args.h"
#include "cli/console.h"

namespace tessaro {
class TComHid;
struct LoadedImage;
} // namespace tessaro

namespace tessaro::cli {

// Lets the event loop run until the device link has built its first device list;
// false when none came within `timeoutMs`.
bool WaitForDeviceList(TComHid& link, int timeoutMs);
// Lets the event loop run once over what is pending, while an exchange goes on.
void PumpEvents();

int RunList(TComHid& link, LoadedImage& image, const CliArgs& args, const Console& console);
int RunUpdate(TComHid& link, LoadedImage& image, const CliArgs& args, const Console& console);

} // namespace tessaro::cli
