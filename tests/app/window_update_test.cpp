#include "window_rig.h"

#include "app/session_signals.h"

#include <QDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <csignal>

namespace tessaro::test {
namespace {

struct WindowUpdate : ::testing::Test, WindowRig {};

TEST_F(WindowUpdate, StartUpdateWritesTheImageAndEndsUpToDate)
{
    auto model = AddTessaro(u"DEV-1");
    auto& w = Open();
    ASSERT_TRUE(w.ui.ButStart->isEnabled());
    clock.sleeps.clear();

    // Both buttons and the device choice are locked while blocks are written.
    bool lockedDuringWrite = true;
    // The flag can only go from true to false, so a single write frame with an unlocked control
    // fails the test. With no write frames it would stay true; the block count of 39 below rules
    // that out.
    model->onFrame = [&](const auto& frame) {
        if (frame[2] == cmd::kWriteFlash)
            lockedDuringWrite = lockedDuringWrite && !w.ui.ButStart->isEnabled() && !w.ui.ButExit->isEnabled() &&
                                !w.ui.cbHid->isEnabled() && Status() == "Writing Bios";
    };
    w.ui.ButStart->click();
    EXPECT_TRUE(lockedDuringWrite);
    EXPECT_EQ(w.LastUpdate().outcome, UpdateOutcome::Written);
    EXPECT_EQ(Status(), "Bios is up to date");
    EXPECT_EQ(w.LastUpdateLine(), "Last update of DEV-1 at 2026-12-16 01:02:03: Bios written: Bios is up to date");
    EXPECT_TRUE(w.ui.ButStart->isEnabled());
    EXPECT_TRUE(w.ui.ButExit->isEnabled());
    EXPECT_TRUE(w.ui.cbHid->isEnabled());
    EXPECT_EQ(w.ui.pBar->Position(), 0);
    EXPECT_EQ(w.ui.LabSDBios->text(), "v1.3");
    // The device is remembered in the window at the start of an update, not when it is picked from
    // the list.
    EXPECT_EQ(w.SavedDevice, "DEV-1");
    EXPECT_EQ(model->blocksWritten, 39);
    EXPECT_EQ(beeps, 0);
    EXPECT_EQ(Led(), kLime) << "the update does not touch the LED";

    // Saving an image does not create missing folders, so the path is made first.
    QDir().mkpath(TESSARO_SCREENSHOT_DIR);
    EXPECT_TRUE(w.grab().save(TESSARO_SCREENSHOT_DIR "/main_window_updated.png"));
}

// A write the unit did not take (it reports its old Bios afterwards) is a failure
// the status panel shows, with the beep, not an empty panel.
TEST_F(WindowUpdate, AWriteNotTakenShowsItsFailureOnThePanel)
{
    sim::TessaroConfig config;
    config.writesNotTaken = true;
    auto model = AddTessaro(u"DEV-1", config);
    auto& w = Open();
    w.ui.ButStart->click();
    Pump();
    EXPECT_EQ(w.LastUpdate().outcome, UpdateOutcome::Failed);
    EXPECT_EQ(Status().toStdString(),
              "Bios write not taken\r\nThe device reports Bios v1.2 after 39 blocks were written");
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(model->blocksWritten, 39);
    EXPECT_NE(w.LastUpdateLine().find("Bios write not taken"), std::string::npos) << w.LastUpdateLine();
}

// A unit that enumerates anew as it leaves its boot loader: once back, the window
// shows the returned unit's identification and the write is confirmed by it.
TEST_F(WindowUpdate, AUnitBackOnANewNodeConfirmsItsWrite)
{
    std::string path;
    auto model = AddTessaro(u"DEV-1", {}, &path);
    auto& w = Open();
    model->onFrame = [&](const auto& frame) {
        if (frame[2] == cmd::kSetMode && frame[3] == cmd::kBootModeOff) {
            backend->Remove(path);
            path = backend->Attach(TessaroAttributes(u"DEV-1"), model);
        }
    };
    w.ui.ButStart->click();
    EXPECT_EQ(w.LastUpdate().outcome, UpdateOutcome::Failed) << "not confirmed while it is away";
    Pump();
    EXPECT_EQ(w.LastUpdate().outcome, UpdateOutcome::Written);
    EXPECT_EQ(Status().toStdString(), "Bios is up to date");
    EXPECT_EQ(w.LastUpdateLine(), "Last update of DEV-1 at 2026-12-16 01:02:03: Bios written: Bios is up to date");
}

// A logout sends SIGTERM or SIGHUP: a write ends at the next block boundary with the
// device in its boot loader, then the window closes as on EXIT, its settings saved.
TEST_F(WindowUpdate, ASessionEndSignalStopsTheWriteAtABlockBoundaryThenCloses)
{
    auto model = AddTessaro(u"DEV-1");
    auto& w = Open();
    // Has to come before the raise: with no handler installed, SIGTERM would end the whole test
    // process.
    CloseOnSessionEnd(w);
    int flashes = 0;
    model->onFrame = [&](const auto& frame) {
        // The command test comes first, so other frames are not counted. The signal is raised on
        // the fifth write frame, that block is completed, and the count stops at 5.
        if (frame[2] == cmd::kWriteFlash && ++flashes == 5)
            std::raise(SIGTERM);
    };
    w.ui.ButStart->click();
    EXPECT_EQ(w.LastUpdate().outcome, UpdateOutcome::Stopped);
    EXPECT_TRUE(Status().startsWith(QStringLiteral("Update stopped"))) << Status().toStdString();
    EXPECT_EQ(model->blocksWritten, 5) << "the block under way when the signal came is whole, no other begun";
    EXPECT_TRUE(model->InBootMode());
    EXPECT_FALSE(w.isVisible());
    const auto ini = ReadIni();
    EXPECT_NE(ini.find("[CONFIG]\r\nDEVICE=DEV-1\r\n"), std::string::npos) << ini;
}

TEST_F(WindowUpdate, ASessionEndSignalOutsideAWriteClosesTheWindow)
{
    AddTessaro(u"DEV-1");
    auto& w = Open();
    CloseOnSessionEnd(w);
    // Makes sure the window was up, so that finding it hidden later means that the signal closed
    // it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.isVisible(); }));
    std::raise(SIGHUP);
    // No run is processing events here, so the window can close only while this wait turns the
    // event loop.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !w.isVisible(); }, 5000));
    const auto ini = ReadIni();
    // No update was started, so just the key is checked and not a device name after it.
    EXPECT_NE(ini.find("[CONFIG]\r\nDEVICE="), std::string::npos) << ini;
}

TEST_F(WindowUpdate, ACurrentBiosNeedsCtrlToBeWritten)
{
    sim::TessaroConfig current;
    current.firmware = MakeSampleImage();
    auto model = AddTessaro(u"DEV-1", current);
    auto& w = Open();
    EXPECT_EQ(Status(), "Bios is up to date");
    w.ui.ButStart->click();
    EXPECT_EQ(w.LastUpdate().outcome, UpdateOutcome::Current);
    EXPECT_EQ(model->blocksWritten, 0);
    EXPECT_EQ(w.SavedDevice, "DEV-1") << "remembered even when nothing is written";
    ctrl = true;
    w.ui.ButStart->click();
    EXPECT_EQ(model->blocksWritten, 39);
}

TEST_F(WindowUpdate, ARefusedWriteBeepsAndShowsTheMessage)
{
    auto model = AddTessaro(u"DEV-1");
    // Refuses write block 5 with byte 0xC3, shown as 0x80C3. The device then stays in its boot
    // loader while the window unlocks its buttons and resets the bar.
    model->faults = {{cmd::kWriteFlash, 5, sim::AnswerFault::Kind::Status, 0xC3}};
    auto& w = Open();
    w.ui.ButStart->click();
    EXPECT_EQ(beeps, 1);
    EXPECT_EQ(Status(), "Error writing Flash\r\n0x80C3 (Wrong Crypt Code)");
    EXPECT_TRUE(w.ui.ButStart->isEnabled());
    EXPECT_TRUE(w.ui.ButExit->isEnabled());
    EXPECT_EQ(w.ui.pBar->Position(), 0);
    EXPECT_TRUE(model->InBootMode());
}

TEST_F(WindowUpdate, DeviceChangesWaitForTheEndOfTheRun)
{
    auto model = AddTessaro(u"DEV-1");
    auto& w = Open();
    QStringList seenDuringRun;
    // The new device is attached once three blocks are written. The list is noted again at each
    // write frame, so the value left at the end comes from the last one, long after the attach.
    model->onFrame = [&](const auto& frame) {
        if (frame[2] == cmd::kWriteFlash && model->blocksWritten == 3)
            AddTessaro(u"DEV-0-NEW");
        if (frame[2] == cmd::kWriteFlash)
            seenDuringRun = Items();
    };
    w.ui.ButStart->click();
    EXPECT_EQ(seenDuringRun, QStringList({"DEV-1"}));
    EXPECT_TRUE(FlashIsWritten(*model));
    // Delivers the held change. The rebuild then prefers DEV-1, which the click made the
    // remembered device.
    Pump();
    EXPECT_EQ(Items(), QStringList({"DEV-1", "DEV-0-NEW"})) << "the latest list once the run has ended";
    EXPECT_EQ(w.ui.cbHid->currentText(), "DEV-1") << "the device just updated stays chosen";
}

TEST_F(WindowUpdate, ClosingDuringARunLetsItFinish)
{
    auto model = AddTessaro(u"DEV-1");
    auto& w = Open();
    model->onFrame = [&](const auto& frame) {
        // The zero timer moves the close out of the frame callback and into the event processing
        // of the run. The window accepts the request after 10 blocks but closes only after all 39.
        if (frame[2] == cmd::kWriteFlash && model->blocksWritten == 10)
            QTimer::singleShot(0, &w, [&w] { w.close(); });
    };
    w.ui.ButStart->click();
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(model->blocksWritten, 39);
    EXPECT_EQ(w.LastUpdate().outcome, UpdateOutcome::Written);
    EXPECT_NE(ReadIni().find("DEVICE=DEV-1"), std::string::npos);
    window.reset(); // ends like the program: no crash
}

} // namespace
} // namespace tessaro::test
