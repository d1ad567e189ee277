// The window model on its own, with a view that records what it is told: what no
// toolkit's window shows cheaply (what is told at a pump point inside an
// identification, the progress as the view is told it).
#include "app/settings/placement_rules.h"
#include "app/window_model.h"
#include "common/event_loop.h"
#include "support/seam_rig.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tessaro::test {
namespace {

// Keeps what a view would show now, and lets a test act at the model's pump points.
struct RecordingView final : WindowView {
    std::string boot = "---", bios = "---", info = "---", status;
    std::vector<std::string> devices;
    int selected = -1;
    bool ledOn = false;
    Rgb ledColour{0, 255, 0};
    int position = 50, maximum = 100;
    bool start = false, exit = true, choice = true;
    int startFocused = 0, beeps = 0, closes = 0;
    std::vector<std::pair<int, int>> progress; // every position told, with its maximum
    std::vector<bool> ledDuringRun;            // true for each LED change told while a write runs
    std::function<void()> atPump;              // runs inside the next pump, once

    void ShowTitle(const std::string&) override {}
    void ShowImageVersion(const std::string&) override {}
    void ShowBootVersion(const std::string& t) override { boot = t; }
    void ShowBiosVersion(const std::string& t) override { bios = t; }
    void ShowBiosInfo(const std::string& t) override { info = t; }
    void ShowStatus(const std::string& t) override { status = t; }
    void ShowStatusHint(const std::string&) override {}
    void ShowLedHint(const std::string&) override {}
    void ShowDevices(const std::vector<std::string>& texts, int index) override
    {
        devices = texts;
        selected = index;
    }
    void ShowLed(bool on, Rgb colour) override
    {
        ledOn = on;
        ledColour = colour;
        ledDuringRun.push_back(!exit);
    }
    void ShowProgress(int p, int max) override
    {
        position = p;
        maximum = max;
        progress.emplace_back(p, max);
    }
    void EnableStart(bool e) override { start = e; }
    void FocusStart() override { ++startFocused; }
    void EnableExit(bool e) override { exit = e; }
    void EnableDeviceChoice(bool e) override { choice = e; }
    void Beep() override { ++beeps; }
    void PumpMessages() override
    {
        if (auto act = std::exchange(atPump, nullptr))
            act();
        // One pass of the core's loop: what is pending runs.
        bool once = false;
        CurrentLoop().RunUntil([&once] { return std::exchange(once, true); }, std::chrono::milliseconds(0));
    }
    bool CtrlDown() override { return false; }
    void CloseWindow() override { ++closes; }
    void ShowDebugWindow() override {}
    void ShowErrorBox(const std::string&) override {}

    Rgb Led() const { return ledOn ? ledColour : Rgb{255, 0, 0}; }
    std::string Shown() const { return selected < 0 ? std::string() : devices[std::size_t(selected)]; }
};

// A window of the design's fixed size that places itself where it is told.
struct FixedWindow final : PlacementWindow {
    PlacementSize DesktopSize() const override { return {1920, 1080}; }
    int PixelsPerInch() const override { return 96; }
    std::vector<PlacementRect> Monitors() const override { return {{0, 0, 1920, 1080}}; }
    WindowPlacement Placement() const override { return {}; }
    std::optional<PlacementSize> FixedOuterSize() const override { return PlacementSize{355, 215}; }
    void Apply(const WindowPlacement&) override {}
    void ApplyState(PlacementState) override {}
    WindowPlacement PlacementToStore() const override { return {}; }
};

const Rgb kRed{255, 0, 0}, kLime{0, 255, 0};

struct ModelRig : SeamRig {
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("tessaro-window-model-" + std::to_string(::getpid()));
    RecordingView view;
    FixedWindow placement;
    std::unique_ptr<WindowModel> model;

    ModelRig() { std::filesystem::create_directories(dir); }
    ~ModelRig()
    {
        model.reset();
        std::filesystem::remove_all(dir);
    }

    // Created and shown; returns once the first list is shown with `units` entries.
    WindowModel& Open(std::size_t units, const std::string& saved = {})
    {
        WindowServices s;
        auto backendCopy = backend;
        s.makeBackend = [backendCopy] { return backendCopy; };
        s.clock = &clock;
        s.settingsFile = dir / "Tessaro_Update.ini";
        model = std::make_unique<WindowModel>(*LoadImage(MakeSampleImage()).image, std::move(s), view, placement);
        model->FormCreate();
        model->BeforeFirstShow();
        model->FormShow();
        model->SavedDevice = saved;
        EXPECT_TRUE(PumpFor([&] { return model->ComHid && view.devices.size() == units && view.ledOn; }));
        return *model;
    }
};

struct WindowModelTest : ::testing::Test, ModelRig {};

// A device change handled at the pump point of an identification chooses anew: the
// interrupted identification ends on its own unit, but what the window shows is the
// new choice's.
TEST(WindowModel, AChoiceMadeInsideAnIdentificationIsTheOneShown)
{
    struct Case {
        const char* what;
        bool plugSaved; // else the chosen unit is pulled
        std::vector<std::string> devices;
        std::string shown, boot;
    };
    const Case cases[] = {
        {"the remembered unit comes", true, {"A", "B", "SAVED"}, "SAVED", "v2.7"},
        {"the chosen unit goes", false, {"A"}, "A", "v2.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelRig rig;
        auto& view = rig.view;
        std::string pathB;
        rig.AddTessaro(u"A");
        auto b = rig.AddTessaro(u"B", {}, &pathB);
        auto& m = rig.Open(2, "SAVED");
        ASSERT_EQ(view.Shown(), "A");

        const auto change = [&] {
            if (c.plugSaved) {
                sim::TessaroConfig saved;
                saved.bootMinor = 7;
                rig.AddTessaro(u"SAVED", saved);
            } else {
                rig.backend->Remove(pathB);
            }
            PumpFor([&] { return view.devices == c.devices; });
        };
        // The first pump is the choice's own clearing; the second, the identification's.
        view.atPump = [&] { view.atPump = change; };
        m.UserChose(1);
        EXPECT_EQ(view.devices, c.devices);
        EXPECT_EQ(view.Shown(), c.shown);
        EXPECT_EQ(view.boot, c.boot) << "the interrupted identification drew over the new choice";
        EXPECT_EQ(view.status, "");
        EXPECT_EQ(view.Led(), kLime);
        EXPECT_TRUE(view.start);
        if (c.plugSaved) {
            EXPECT_EQ(b->frames.size(), 3u) << "the interrupted identification ended on its unit";
        }
    }
}

TEST_F(WindowModelTest, PullingTheOnlyUnitInsideItsIdentificationLeavesNothingShown)
{
    std::string path;
    AddTessaro(u"A", {}, &path);
    auto& m = Open(1);
    view.atPump = [&] {
        backend->Remove(path);
        PumpFor([&] { return view.devices.empty(); });
    };
    m.PrevText.clear(); // the same entry, identified again
    m.cbHidChange();
    EXPECT_EQ(view.Led(), kRed);
    EXPECT_EQ(view.status, "") << "no device selected: the panel stays empty";
    EXPECT_EQ(view.boot, "---");
    EXPECT_FALSE(view.start);
}

// What a view is told over one update: everything but the LED locked while blocks
// are written, the progress within its bounds and full at the last block, and
// START UPDATE given back with the focus.
TEST_F(WindowModelTest, AnUpdateTellsLocksProgressWithinItsBoundsAndTheEnd)
{
    auto unit = AddTessaro(u"DEV-1");
    auto& m = Open(1);
    bool locked = true;
    unit->onFrame = [&](const auto& frame) {
        if (frame[2] == cmd::kWriteFlash)
            locked = locked && !view.start && !view.exit && !view.choice;
    };
    view.progress.clear();
    view.ledDuringRun.clear();
    const int focused = view.startFocused;
    m.ButStartClick();
    ASSERT_EQ(m.LastUpdate().outcome, UpdateOutcome::Written);
    EXPECT_TRUE(locked);
    EXPECT_TRUE(view.ledDuringRun.empty()) << "the update does not touch the LED";
    const int bytes = static_cast<int>(LoadImage(MakeSampleImage()).image->header.EndOffset()) - 0x2000;
    int fullAt = 0;
    for (const auto& [position, maximum] : view.progress) {
        EXPECT_LE(position, maximum);
        EXPECT_GE(position, 0);
        if (maximum == bytes && position == bytes)
            ++fullAt;
    }
    EXPECT_GE(fullAt, 1) << "full during the last block";
    EXPECT_EQ(view.position, 0);
    EXPECT_TRUE(view.start && view.exit && view.choice);
    EXPECT_GT(view.startFocused, focused) << "START UPDATE offered the focus again";
    EXPECT_EQ(view.status, "Bios is up to date");
    EXPECT_EQ(m.SavedDevice, "DEV-1");
}

} // namespace
} // namespace tessaro::test
