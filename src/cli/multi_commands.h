#pragma once
// Commands over every attached TESSARO at once: `update --all` and `watch`. Each
// device is identified and updated on a thread of its own; the device list,
// hot-plug and the results stay on the main thread. Each returns the exit code.
#include "cli/cli_args.h"
#include "cli/console.h"

#include <functional>

namespace tessaro {
class Clock;
class TComHid;
struct LoadedImage;
} // namespace tessaro

namespace tessaro::cli {

// Ctrl-C, SIGTERM and SIGHUP stop the writes under way at a block boundary.
// `onTick` runs on the main thread every few tens of milliseconds (tests, benchmarks).
int RunUpdateAll(TComHid& link, LoadedImage& image, const CliArgs& args, const Console& console, Clock& clock,
                 std::function<void()> onTick = {});
// Runs until a signal stops it; the device list must follow device changes.
int RunWatch(TComHid& link, LoadedImage& image, const CliArgs& args, const Console& console, Clock& clock,
             std::function<void()> onTick = {});

// How long a device that was just written may take to come back (leaving the boot
// loader can make it enumerate anew) and still be taken for the same one.
inline constexpr int kReappearWindowMs = 15000;

} // namespace tessaro::cli
