#pragma once
// The main window on Windows: the window model (window_model.h) with the Win32
// controls as its view and the window's own placement. It only connects the two:
// the view's events go to the model, the model draws on the view.
#include "app/win32/win_main_view.h"
#include "app/win32/win_placement_window.h"
#include "app/window_model.h"

#include <functional>
#include <string>

namespace tessaro::win32 {

class TWinMain {
public:
    // `showDebugWindow` is developer mode's way to the debug window; may be empty.
    TWinMain(LoadedImage image, WindowServices services, std::function<void()> showDebugWindow = {});
    ~TWinMain();
    TWinMain(const TWinMain&) = delete;
    TWinMain& operator=(const TWinMain&) = delete;

    // Creates the window hidden, captioned `caption` until the model sets its title,
    // and reads the settings file. False when the system refused the window.
    bool Create(const std::string& caption);
    // The stored placement, then the first show in the stored state.
    void Show();

    WindowModel& Model() { return model_; }
    TWinMainView& View() { return view_; }
    WinPlacementWindow& PlacementWindow() { return placement_; }
    // Is the window still there (not closed)?
    bool Open() const { return view_.Handle() != nullptr; }

private:
    MainViewEvents Events();

    TWinMainView view_;
    WinPlacementWindow placement_;
    WindowModel model_;
};

} // namespace tessaro::win32
