// tessaro-update-cli: lists, identifies and updates TESSARO devices without a window,
// through the same identification and update code as the window. The system's
// own entry (main.cpp, main_win.cpp) hands over the arguments and its HID devices.
#include "cli/program.h"

#include "cli/cli_args.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/frame_trace.h"
#include "cli/history_command.h"
#include "cli/interrupt.h"
#include "cli/json_result.h"
#include "cli/multi_commands.h"
#include "cli/record_drain.h"
#include "common/clock.h"
#include "common/run_loop.h"
#include "device/com_hid.h"
#include "platform/descriptor_table.h"
#include "sim/demo_devices.h"
#include "update/image_resource.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tessaro;
using namespace tessaro::cli;

namespace {

// The HID system announces its first device list as soon as the event loop runs.
constexpr int kFirstListTimeoutMs = 3000;
// Room for 256 units with a few descriptors each (node, eventfd, lock, record).
constexpr int kDescriptorsForManyUnits = 4096;

// A command that cannot get as far as the devices: its document with --json, else
// the message on standard error.
int Stop(const Console& console, const ParseResult& parsed, int code, const std::string& message)
{
    console.Err("tessaro-update-cli: " + message);
    if (parsed.json) {
        Json document = EmptyDocument(parsed.command, parsed.all);
        SetResult(document, code, message);
        console.Json(document);
    }
    return code;
}

int Run(const std::vector<std::string>& arguments, const SystemHid& systemHid, const Console& console,
        std::chrono::steady_clock::time_point started, std::unique_ptr<records::StoreRecorder>& recorder)
{
    const ParseResult parsed = ParseArgs(arguments);
    if (!parsed.args) {
        const int code = Stop(console, parsed, kExitUsage, parsed.error);
        console.Err(TryHelpText());
        return code;
    }
    CliArgs args = *parsed.args;
    if (args.command == Command::Help) {
        console.Out(UsageText());
        return kExitOk;
    }
    if (args.command == Command::History)
        return RunHistory(args, console);
    // Many units open their nodes from threads of their own: the table grows now, once.
    if (args.command == Command::Watch || (args.command == Command::Update && args.all))
        hid::ReserveDescriptors(kDescriptorsForManyUnits);

    ImageLoadResult loaded = LoadEmbeddedImage();
    if (args.command == Command::Version) {
        console.Out("tessaro-update-cli " TESSARO_TOOL_VERSION);
        if (!loaded) {
            console.Err("Bios image: " + loaded.error);
            return kExitInternal;
        }
        console.Out("Bios image " + ImageVersionLabel(loaded.image->header));
        return kExitOk;
    }
    if (!loaded)
        return Stop(console, parsed, kExitInternal, loaded.error);
    LoadedImage image = std::move(*loaded.image);
    // Every update attempt is kept; listing devices is no attempt. The recorder
    // outlives the run: its last send comes after the result.
    if (args.command != Command::List) {
        recorder = MakeRecorder(args, console, ImageVersionLabel(image.header));
        args.recorder = recorder.get();
    }

    std::shared_ptr<hid::HidBackend> backend;
    if (args.demo)
        backend = sim::CreateDemoBackend(image);
    else
        backend = systemHid();
    if (args.verbose)
        backend = TracedBackend(std::move(backend), std::make_shared<FrameTrace>(console.err, started));
    TComHid link(std::move(backend), RealClock(), nullptr);
    if (!WaitForDeviceList(link, kFirstListTimeoutMs))
        return Stop(console, parsed, kExitFailed,
                    "the HID system gave no device list within " + std::to_string(kFirstListTimeoutMs / 1000) + " s.");
    // Each run's exit code counts a write held back for want of its record (6) from
    // the outcomes it reports, so a unit that failed so and later came out current
    // does not count.
    if (args.command == Command::Watch)
        return RunWatch(link, image, args, console, RealClock());
    // The list stays as it is for the length of the command, so indices keep their devices.
    link.HoldDeviceChanges();

    if (args.command == Command::Update && args.all)
        return RunUpdateAll(link, image, args, console, RealClock());
    return args.command == Command::List ? RunList(link, image, args, console) : RunUpdate(link, image, args, console);
}

} // namespace

int tessaro::cli::RunProgram(const std::vector<std::string>& arguments, const SystemHid& systemHid)
{
    const auto started = std::chrono::steady_clock::now();
    IgnoreBrokenPipes();
    tessaro::RunLoop loop;
    const Console console = Console::Standard();

    std::unique_ptr<records::StoreRecorder> recorder;
    int code = Run(arguments, systemHid, console, started, recorder);
    if (console.outError) {
        // The result is lost: say so where it can still be seen, and never exit 0.
        console.Err(std::string("tessaro-update-cli: the result could not be written to standard output: ") +
                    std::strerror(console.outError));
        code = code == kExitOk ? kExitOutput : code;
    }
    FinishRecords(recorder, code);
    return code;
}
