// tessaro-update-cli: lists, identifies and updates TESSARO devices without a window,
// through the same identification and update code as the window.
#include "cli/cli_args.h"
#include "cli/commands.h"
#include "cli/console.h"
#include "cli/exit_codes.h"
#include "cli/multi_commands.h"
#include "common/clock.h"
#include "device/com_hid.h"
#include "platform/hidapi_backend.h"
#include "sim/demo_devices.h"
#include "update/image_resource.h"

#include <QCoreApplication>

#include <memory>

using namespace tessaro;
using namespace tessaro::cli;

namespace {

// The HID system announces its first device list as soon as the event loop runs.
constexpr int kFirstListTimeoutMs = 3000;

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tessaro-update-cli"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TESSARO_TOOL_VERSION));
    const Console console = Console::Standard();

    const ParseResult parsed = ParseArgs(QCoreApplication::arguments());
    if (!parsed.args) {
        console.Err(QStringLiteral("tessaro-update-cli: ") + parsed.error + QLatin1Char('\n'));
        console.Err(UsageText());
        return kExitUsage;
    }
    const CliArgs& args = *parsed.args;
    if (args.command == Command::Help) {
        console.Out(UsageText());
        return kExitOk;
    }

    ImageLoadResult loaded = LoadEmbeddedImage();
    if (args.command == Command::Version) {
        console.Out(QStringLiteral("tessaro-update-cli " TESSARO_TOOL_VERSION));
        if (!loaded) {
            console.Err(QStringLiteral("Bios image: ") + QString::fromStdString(loaded.error));
            return kExitInternal;
        }
        console.Out(QStringLiteral("Bios image ") + QString::fromStdString(ImageVersionLabel(loaded.image->header)));
        return kExitOk;
    }
    if (!loaded) {
        console.Err(QStringLiteral("tessaro-update-cli: ") + QString::fromStdString(loaded.error));
        return kExitInternal;
    }
    LoadedImage image = std::move(*loaded.image);

    std::shared_ptr<hid::HidBackend> backend;
    if (args.demo)
        backend = sim::CreateDemoBackend(image);
    else
        backend = std::make_shared<hid::HidapiBackend>();
    TComHid link(std::move(backend), RealClock(), nullptr);
    if (!WaitForDeviceList(link, kFirstListTimeoutMs)) {
        console.Err(QStringLiteral("tessaro-update-cli: the HID system gave no device list within %1 s.")
                        .arg(kFirstListTimeoutMs / 1000));
        return kExitFailed;
    }
    if (args.command == Command::Watch)
        return RunWatch(link, image, args, console, RealClock());
    // The list stays as it is for the length of the command, so indices keep their devices.
    link.HoldDeviceChanges();

    if (args.command == Command::Update && args.all)
        return RunUpdateAll(link, image, args, console, RealClock());
    return args.command == Command::List ? RunList(link, image, args, console) : RunUpdate(link, image, args, console);
}
