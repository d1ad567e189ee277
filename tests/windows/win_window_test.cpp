// The Windows window bound to its model, on units served on Wine's HID bus: what
// the operator sees through a whole update, and through a unit pulled mid-write.
// Each case runs in a Wine server of its own, started with its units (see
// tests/windows/CMakeLists.txt).
// First, so that its LoadImage is declared before windows.h names another one so.
#include "update/firmware_image.h"

#include "app/win32/win_main_window.h"
#include "common/run_loop.h"
#include "platform/windows/win_hid_backend.h"
#include "wine_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <commctrl.h>
#undef LoadImage

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::win32 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Env;
using test::ReadHostFile;

// The whole sample image at its place in the unit's flash.
bool FlashHoldsTheImage(const std::vector<std::uint8_t>& flash)
{
    const auto image = MakeSampleImage();
    return flash.size() >= kImageFlashOffset + image.size() &&
           std::equal(image.begin(), image.end(), flash.begin() + kImageFlashOffset);
}

class WinWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("tessaro-window-" + std::to_string(GetCurrentProcessId()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        WindowServices services;
        services.makeBackend = [] { return std::make_shared<hid::WinHidBackend>(); };
        services.exePath = dir / "tessaro-update.exe";
        services.settingsFile = dir / "Tessaro_Update.ini";
        auto loaded = LoadImage(MakeSampleImage());
        ASSERT_TRUE(loaded) << loaded.error;
        window.emplace(std::move(*loaded.image), std::move(services));
        ASSERT_TRUE(window->Create("tessaro-update"));
        // Every text the status panel is given, as it is given.
        SetWindowSubclass(View().ControlHandle(Control::sBar), RecordStatus, 0, reinterpret_cast<DWORD_PTR>(this));
        window->Show();
    }
    void TearDown() override
    {
        window.reset();
        fs::remove_all(dir);
    }

    static LRESULT CALLBACK RecordStatus(HWND bar, UINT message, WPARAM wParam, LPARAM lParam, UINT_PTR, DWORD_PTR self)
    {
        if (message == SB_SETTEXTA && LOWORD(wParam) == 0) {
            auto* fixture = reinterpret_cast<WinWindow*>(self);
            auto& texts = fixture->statuses;
            const std::string text = reinterpret_cast<const char*>(lParam);
            if (texts.empty() || texts.back() != text)
                texts.push_back(text);
            if (text == "Writing Bios") {
                TWinMainView& view = fixture->View();
                fixture->lockedWhileWriting = !view.StartEnabled() && !view.ExitEnabled() &&
                                              !IsWindowEnabled(view.ControlHandle(Control::cbHid));
                if (fixture->endSessionInWrite)
                    PostMessageA(view.Handle(), WM_ENDSESSION, TRUE, 0);
            }
        }
        return DefSubclassProc(bar, message, wParam, lParam);
    }

    TWinMainView& View() { return window->View(); }
    bool Shows(const std::string& status) const
    {
        return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
    }
    // The unit listed and identified: START UPDATE enabled.
    void AwaitIdentified()
    {
        ASSERT_TRUE(loop.RunUntil([this] { return View().StartEnabled(); }, 20s))
            << "statuses: " << ::testing::PrintToString(statuses);
        EXPECT_EQ(View().DeviceText(), "TS-0001");
        EXPECT_NE(View().LabelText(Label::LabSDBoot), "---");
        const design::Rgb led = View().LedShownColor();
        EXPECT_TRUE(led.r == 0 && led.g == 255 && led.b == 0) << "the LED is lime";
    }
    // A click on START UPDATE, as the mouse makes it; it returns when the run has.
    void ClickStart() { SendMessageA(View().ControlHandle(Control::ButStart), BM_CLICK, 0, 0); }

    RunLoop loop; // first: current for what the window makes
    fs::path dir;
    std::optional<TWinMain> window;
    std::vector<std::string> statuses;
    bool lockedWhileWriting = false;
    bool endSessionInWrite = false; // the session ends once the write has begun
};

TEST_F(WinWindow, WholeUpdateOfAUnitOnTheHidBus)
{
    AwaitIdentified();
    statuses.clear();
    ClickStart();
    EXPECT_TRUE(Shows("Writing Bios")) << ::testing::PrintToString(statuses);
    EXPECT_TRUE(lockedWhileWriting) << "START UPDATE, EXIT and the device choice are locked during the write";
    EXPECT_EQ(window->Model().LastUpdate().outcome, UpdateOutcome::Written);
    // The unit leaves its boot loader and is identified anew.
    ASSERT_TRUE(loop.RunUntil([this] { return View().StatusText() == "Bios is up to date"; }, 20s))
        << ::testing::PrintToString(statuses);
    EXPECT_TRUE(View().StartEnabled());
    EXPECT_TRUE(View().ExitEnabled());
    EXPECT_EQ(View().ProgressPosition(), 0);
    EXPECT_TRUE(FlashHoldsTheImage(ReadHostFile(Env("TESSARO_TEST_FLASH"))));
}

TEST_F(WinWindow, UnitPulledMidWrite)
{
    AwaitIdentified();
    statuses.clear();
    ClickStart();
    EXPECT_TRUE(Shows("Writing Bios")) << ::testing::PrintToString(statuses);
    const UpdateResult result = window->Model().LastUpdate();
    EXPECT_NE(result.outcome, UpdateOutcome::Written);
    EXPECT_TRUE(FailedOutcome(result.outcome));
    // The list loses the unit; the failure stays in the panel, the buttons come back.
    ASSERT_TRUE(loop.RunUntil([this] { return View().DeviceCount() == 0; }, 20s));
    loop.RunUntil([] { return false; }, 300ms);
    EXPECT_EQ(View().StatusText(), result.status) << ::testing::PrintToString(statuses);
    EXPECT_TRUE(View().ExitEnabled());
    EXPECT_EQ(View().LabelText(Label::LabSDBoot), "---");
    EXPECT_FALSE(FlashHoldsTheImage(ReadHostFile(Env("TESSARO_TEST_FLASH"))));
}

// Logging off or shutting down during a write: it stops at a block boundary, the
// unit stays in its boot loader, and the window closes as on EXIT, its settings kept.
TEST_F(WinWindow, TheSessionsEndStopsTheWriteThenCloses)
{
    AwaitIdentified();
    endSessionInWrite = true;
    ClickStart();
    const UpdateResult result = window->Model().LastUpdate();
    EXPECT_EQ(result.outcome, UpdateOutcome::Stopped);
    EXPECT_EQ(result.status.rfind("Update stopped", 0), 0u) << result.status;
    EXPECT_FALSE(window->Open());
    std::ifstream ini(dir / "Tessaro_Update.ini", std::ios::binary);
    const std::string stored{std::istreambuf_iterator<char>(ini), std::istreambuf_iterator<char>()};
    EXPECT_NE(stored.find("[CONFIG]\r\nDEVICE=TS-0001\r\n"), std::string::npos) << stored;
}

} // namespace
} // namespace tessaro::win32
