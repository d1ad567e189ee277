// Program start: the main window, the hidden debug window, the message loop.
#include "app/app_title.h"
#include "app/main_window.h"
#include "app/session_signals.h"
#include "app/settings/settings_location.h"
#include "app/window_history.h"
#include "diag/debug_window.h"
#include "platform/hidapi_backend.h"
#include "platform/qt/qt_event_loop.h"
#include "platform/thread_post.h"
#include "records/store_recorder.h"
#include "sim/demo_devices.h"
#include "update/image_resource.h"

#include <QApplication>
#include <QIcon>
#include <QMessageBox>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The application's standard error box: a stop icon, titled with the application title.
void ErrorBox(const std::string& message)
{
    QMessageBox::critical(nullptr, tessaro::ApplicationTitle(), QString::fromStdString(message));
}

std::filesystem::path SettingsFile(const std::filesystem::path& exePath, bool demo)
{
    const tessaro::SettingsPlace place = tessaro::SystemSettingsPlace(exePath);
    if (!demo)
        return tessaro::SettingsFilePath(place);
    return tessaro::DemoSettingsFilePath(place, qEnvironmentVariable(tessaro::sim::kDemoStateEnv).toStdString());
}

} // namespace

int main(int argc, char* argv[])
{
    // The developer argument is judged on the command line as started: QApplication
    // takes its own options (-reverse, -style ...) out of argv.
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);

    QApplication app(argc, argv);
    tessaro::QtEventLoop loop;
    QApplication::setApplicationName("tessaro-update");
    // The icon of the desktop entry, for every window; Wayland finds it by the entry's name.
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/tessaro-update/tessaro-update.svg")));
    QGuiApplication::setDesktopFileName(QStringLiteral("tessaro-update"));

    auto loaded = tessaro::LoadEmbeddedImage();
    if (!loaded) {
        ErrorBox(loaded.error);
        return EXIT_FAILURE;
    }

    TDebug debug;
    tessaro::MainServices services;
    // Demo mode (simulated devices) is chosen from the environment, so the command
    // line stays the developer access code alone.
    const bool demo = qEnvironmentVariableIntValue("TESSARO_DEMO") != 0;
    if (demo) {
        const tessaro::LoadedImage shipped = *loaded.image;
        services.makeBackend = [shipped] { return tessaro::sim::CreateDemoBackend(shipped); };
    } else {
        services.makeBackend = [] { return std::make_shared<tessaro::hid::HidapiBackend>(); };
    }
    services.debug = &debug;
    services.exePath = QCoreApplication::applicationFilePath().toStdString();
    services.settingsFile = SettingsFile(services.exePath, demo);
    services.args = std::move(args);
    services.errorBox = ErrorBox;

    // Every update attempt is kept; the window names each record in its debug log.
    tessaro::ThreadPost toUi;
    tessaro::records::StoreRecorder recorder(
        tessaro::WindowHistorySetup(demo, loaded.image->header, TESSARO_TOOL_VERSION, debug, toUi));
    services.recorder = &recorder;

    tessaro::TMain main(std::move(*loaded.image), std::move(services));
    tessaro::CloseOnSessionEnd(main);
    main.show();
    return QApplication::exec();
}
