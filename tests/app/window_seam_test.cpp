// The window's update on the shipped HID backend with the distribution's
// libhidapi-hidraw below it, on the seam under hidapi: the unit is found by
// hidapi's own scan, written through its hidraw node and locked on that node.
#include "window_rig.h"

#include "hiddouble/hid_double.h"
#include "platform/hidapi_backend.h"
#include "support/udev_control.h"
#include "update/device_lock_posix.h"

#include <filesystem>

namespace tessaro::test {
namespace {

struct WindowOnSeam : WindowRig {
    std::filesystem::path udevControl =
        std::filesystem::temp_directory_path() / ("tessaro-window-seam-" + std::to_string(::getpid()));
    UdevControl daemon{udevControl};

    WindowOnSeam()
    {
        hiddouble::Reset();
        daemon.Set(UdevControl::State::Listening);
    }
    ~WindowOnSeam()
    {
        window.reset();
        hiddouble::Reset();
    }

    TMain& OpenOnSeam()
    {
        MainServices s;
        const auto control = udevControl.string();
        s.makeBackend = [control] {
            return std::make_shared<hid::HidapiBackend>(hid::HidapiBackend::Options{control, 20});
        };
        s.clock = &clock;
        s.debug = &debug;
        s.exePath = std::filesystem::path(dir.path().toStdString()) / "tessaro-update";
        s.ideFinder = &ide;
        s.screen = &screen;
        s.errorBox = [this](const std::string& m) { errors.push_back(m); };
        s.ctrlDown = [this] { return ctrl; };
        s.beep = [this] { ++beeps; };
        s.now = [this] { return now; };
        window = std::make_unique<TMain>(*LoadImage(MakeSampleImage()).image, std::move(s));
        window->show();
        EXPECT_TRUE(QTest::qWaitFor([this] { return window->ComHid != nullptr && window->ui.ButStart->isEnabled(); }, 5000));
        return *window;
    }
};

TEST(WindowOnSeamTest, StartUpdateWritesTheUnitThroughItsNodeAndHoldsItsLockMeanwhile)
{
    WindowOnSeam rig;
    sim::TessaroConfig config;
    config.firmware = OldFirmware();
    auto model = std::make_shared<sim::TessaroModel>(config);
    const std::string node =
        hiddouble::Plug({kTessaroVendorId, kTessaroProductId, kTessaroVersion, u"DEV-1", "1-4"}, model);
    auto& w = rig.OpenOnSeam();
    ASSERT_EQ(rig.Items(), QStringList{QStringLiteral("DEV-1")});

    // Another process's update of the same unit is refused while blocks are written.
    const std::string lockFiles = rig.dir.path().toStdString();
    int writes = 0;
    std::string refusal;
    model->onFrame = [&](const auto& frame) {
        if (frame[2] != cmd::kWriteFlash || writes++ != 5)
            return;
        NodeDeviceLocks other(lockFiles);
        const DeviceLockResult r = other.TryLock(node, "DEV-1");
        refusal = r.lock ? "taken" : (r.held ? "held" : r.error);
    };
    w.ui.ButStart->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.ui.ButStart->isEnabled(); }, 10000));
    EXPECT_EQ(refusal, "held") << "the window's update did not hold the unit's node";
    EXPECT_EQ(rig.Status(), "Bios is up to date");
    EXPECT_EQ(w.ui.LabSDBios->text(), "v1.3");
    EXPECT_EQ(model->blocksWritten, 39);
    EXPECT_TRUE(FlashIsWritten(*model));
    EXPECT_TRUE(rig.errors.empty());
    EXPECT_EQ(rig.beeps, 0);
    EXPECT_TRUE(NodeDeviceLocks(lockFiles).TryLock(node, "DEV-1").lock) << "the lock outlived the update";
}

} // namespace
} // namespace tessaro::test
