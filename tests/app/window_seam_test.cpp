// The window's update on the shipped HID backend with the distribution's
// libhidapi-hidraw below it, on the seam under hidapi (the window rig's): the unit
// is found by hidapi's own scan, written through its hidraw node and locked on
// that node.
#include "window_rig.h"

#include "update/device_lock_posix.h"

namespace tessaro::test {
namespace {

TEST(WindowOnSeamTest, StartUpdateWritesTheUnitThroughItsNodeAndHoldsItsLockMeanwhile)
{
    WindowRig rig;
    std::string node;
    auto model = rig.AddTessaro(u"DEV-1", {}, &node);
    auto& w = rig.Open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.ui.ButStart->isEnabled(); }, 5000));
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
