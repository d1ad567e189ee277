#include "app/win32/win_main_window.h"

namespace tessaro::win32 {

TWinMain::TWinMain(LoadedImage image, WindowServices services, std::function<void()> showDebugWindow)
    : view_(Events()), model_(std::move(image), std::move(services), view_, placement_)
{
    view_.SetDebugWindow(std::move(showDebugWindow));
}

TWinMain::~TWinMain() = default;

MainViewEvents TWinMain::Events()
{
    // Called while the members are made; the events run only once the window exists.
    MainViewEvents events;
    events.FormShow = [this] { model_.FormShow(); };
    // The model asks the view for Ctrl itself, as of the click being handled.
    events.ButStartClick = [this](bool) { model_.ButStartClick(); };
    events.ButExitClick = [this] { model_.ButExitClick(); };
    events.cbHidDropDown = [this] { model_.cbHidDropDown(); };
    events.cbHidChange = [this] { model_.UserChose(view_.DeviceIndex()); };
    events.FormClose = [this] { model_.CloseRequested(); };
    events.EndSession = [this] { model_.EndSession(); };
    return events;
}

bool TWinMain::Create(const std::string& caption)
{
    if (!view_.Create(caption))
        return false;
    placement_.SetWindow(view_.Handle());
    model_.FormCreate();
    return true;
}

void TWinMain::Show()
{
    model_.BeforeFirstShow();
    placement_.ShowInState();
}

} // namespace tessaro::win32
