// Program start on Windows: the main window bound to its model, the hidden debug
// window, the core's event loop as the message loop.
#include "app/settings/settings_location.h"
#include "app/win32/win_error_box.h"
#include "app/win32/win_main_window.h"
#include "common/program_path.h"
#include "common/run_loop.h"
#include "common/win_text.h"
#include "diag/debug_window_win.h"
#include "platform/thread_post.h"
#if TESSARO_WIN_HISTORY
#include "app/window_history.h"
#endif
#include "sim/demo_devices.h"
#include "update/image_resource.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The caption of the window and of the standard error box until the image gives the title.
constexpr char kApplicationName[] = "tessaro-update";

std::string Environment(const char* name)
{
    const wchar_t* value = _wgetenv(tessaro::WideText(name, CP_UTF8).c_str());
    return value != nullptr ? tessaro::NarrowText(value, CP_UTF8) : std::string();
}

// The arguments after the program name, UTF-8 as on Linux.
std::vector<std::string> Arguments()
{
    std::vector<std::string> args;
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == nullptr)
        return args;
    for (int i = 1; i < count; ++i)
        args.push_back(tessaro::NarrowText(argv[i], CP_UTF8));
    LocalFree(argv);
    return args;
}

std::filesystem::path SettingsFile(const std::filesystem::path& exePath, bool demo)
{
    const tessaro::SettingsPlace place = tessaro::SystemSettingsPlace(exePath);
    if (!demo)
        return tessaro::SettingsFilePath(place);
    return tessaro::DemoSettingsFilePath(place, Environment(tessaro::sim::kDemoStateEnv));
}

void ErrorBox(const std::string& message)
{
    tessaro::win32::ErrorBox(nullptr, message, tessaro::WideText(kApplicationName, CP_UTF8));
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    tessaro::RunLoop loop;

    auto loaded = tessaro::LoadEmbeddedImage();
    if (!loaded) {
        ErrorBox(loaded.error);
        return EXIT_FAILURE;
    }

    tessaro::TWinDebug debug;
    if (!debug.Create()) {
        ErrorBox("The debug window cannot be made.");
        return EXIT_FAILURE;
    }

    tessaro::WindowServices services;
    // Demo mode (simulated devices) is chosen from the environment, so the command
    // line stays the developer access code alone.
    const bool demo = std::strtol(Environment("TESSARO_DEMO").c_str(), nullptr, 0) != 0;
    // Otherwise the model takes the system's HID access.
    if (demo)
        services.makeBackend = [shipped = *loaded.image] { return tessaro::sim::CreateDemoBackend(shipped); };
    services.debug = &debug;
    services.exePath = tessaro::ProgramPath();
    services.settingsFile = SettingsFile(services.exePath, demo);
    services.args = Arguments();

#if TESSARO_WIN_HISTORY
    // Every update attempt is kept; the window names each record in its debug log.
    tessaro::ThreadPost toUi;
    tessaro::records::StoreRecorder recorder(
        tessaro::WindowHistorySetup(demo, loaded.image->header, TESSARO_TOOL_VERSION, debug, toUi));
    services.recorder = &recorder;
#endif

    tessaro::win32::TWinMain window(std::move(*loaded.image), std::move(services), [&debug] { debug.Show(); });
    if (!window.Create(kApplicationName)) {
        ErrorBox("The main window cannot be made.");
        return EXIT_FAILURE;
    }
    // Tab, the arrow keys and Enter move between the window's controls.
    loop.SetMessageFilter([&window](void* msg) { return window.View().PreTranslate(*static_cast<MSG*>(msg)); });
    window.Show();
    // The window's close posts the quit message that ends the loop; an update still
    // running goes on to its end first, inside the loop's pass.
    return loop.Run();
}
