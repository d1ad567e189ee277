#include "window_rig.h"

#include "app/status_hints.h"
#include "platform/udev_rule.h"

#include <QFileInfo>

#include <gtest/gtest.h>

namespace tessaro::test {
namespace {

struct StatusTooltip : ::testing::Test, WindowRig {};

// The simulated unit's default CPU identity, as its words' bytes read.
const QString kDefaultUnit = QStringLiteral("CPU 2B0031001151343338343036, port unknown");

// The panel names the cause in words short enough to be read whole; the tooltip
// and the LED give the fix for a desktop user and for one without a desktop seat.
TEST_F(StatusTooltip, APermissionFailureIsNamedInThePanelAndItsFixInTheTooltip)
{
    std::string denied;
    AddTessaro(u"LOCKED", {}, &denied);
    backend->SetOpenError(denied, hid::OpenError::AccessDenied);
    AddTessaro(u"OPEN");
    auto& w = Open();
    ASSERT_EQ(w.ui.cbHid->currentText(), "LOCKED");
    EXPECT_EQ(Status(), "No permission to open the device");

    const QString fix = PermissionFixLine();
    for (const char* part : {"70-tessaro-update.rules", "udevadm control --reload", "plug the device in again",
                             "usermod -aG plugdev", "log in again"})
        EXPECT_TRUE(fix.contains(QLatin1String(part))) << part << "\n" << fix.toStdString();
    // Run from the build tree, as the command line does, it names the rule by its full path.
    const QFileInfo rule(QString::fromStdString(hid::ProgramUdevRule().path));
    EXPECT_TRUE(rule.isAbsolute() && rule.isFile()) << rule.filePath().toStdString();
    EXPECT_TRUE(fix.contains(rule.filePath())) << fix.toStdString();
    EXPECT_EQ(StatusTip(), Status() + "\n" + fix);
    EXPECT_EQ(LedTip(), fix);

    w.ui.cbHid->setCurrentIndex(1);
    emit w.ui.cbHid->activated(1);
    ASSERT_EQ(Led(), kLime);
    EXPECT_EQ(Status(), "");
    EXPECT_EQ(StatusTip(), kDefaultUnit);
    EXPECT_EQ(LedTip(), "");
}

// Two units with one serial text are two chips: the tooltip names the one the
// window talks to, and a failed identification names none.
TEST_F(StatusTooltip, NamesTheChipBehindASharedSerialText)
{
    sim::TessaroConfig other;
    other.cpuIdentity = {1, 2, 3};
    AddTessaro(u"SAME");
    auto second = AddTessaro(u"SAME", other);
    auto& w = Open();
    ASSERT_EQ(Items(), QStringList({"SAME", "SAME"}));
    EXPECT_EQ(StatusTip(), kDefaultUnit);

    w.ui.cbHid->setCurrentIndex(1);
    w.cbHidChange(); // the shown text is the same: only a new identification tells them apart
    w.QueryDevice();
    EXPECT_EQ(StatusTip(), "CPU 010000000200000003000000, port unknown");

    second->faults = {{cmd::kGetBootInfo, -1}};
    w.QueryDevice();
    EXPECT_TRUE(Status().startsWith(QLatin1String("Error Reading Bootinfo = ")));
    EXPECT_FALSE(StatusTip().contains(QLatin1String("CPU"))) << StatusTip().toStdString();
}

// A device that fails for another reason keeps the identification's own text.
TEST_F(StatusTooltip, ACommunicationErrorKeepsItsIdentificationText)
{
    auto model = AddTessaro(u"MUTE");
    model->faults = {{cmd::kGetBootInfo, -1}}; // every Get Bootinfo answered "unknown command"
    Open();
    EXPECT_TRUE(Status().startsWith(QLatin1String("Error Reading Bootinfo = "))) << Status().toStdString();
    EXPECT_EQ(LedTip(), "");
}

TEST_F(StatusTooltip, TheWholeStatusTextIsInTheTooltip)
{
    auto model = AddTessaro(u"DEV-1");
    model->faults = {{cmd::kWriteFlash, 5, sim::AnswerFault::Kind::Status, 0xC3}};
    auto& w = Open();
    w.ui.ButStart->click();
    ASSERT_EQ(Status(), "Error writing Flash\r\n0x80C3 (Wrong Crypt Code)");
    EXPECT_EQ(StatusTip().section('\n', 0, 1), "Error writing Flash\n0x80C3 (Wrong Crypt Code)");
}

// The written device goes away mid-update; the list change held back during the
// run then shows the other device, and the failure stays on the panel and in the tooltip.
TEST_F(StatusTooltip, AFailedUpdateOutlivesTheRebuildUntilTheNextUpdateStarts)
{
    std::string path;
    auto written = AddTessaro(u"DEV-1", {}, &path);
    sim::TessaroConfig current;
    current.firmware = MakeSampleImage();
    auto other = AddTessaro(u"DEV-2", current);
    auto& w = Open();
    ASSERT_EQ(w.ui.cbHid->currentText(), "DEV-1");
    written->onFrame = [&](const auto& frame) {
        if (frame[2] == cmd::kWriteFlash && written->blocksWritten == 5)
            backend->Remove(path);
    };
    w.ui.ButStart->click();
    ASSERT_EQ(w.LastUpdate().outcome, UpdateOutcome::Failed);
    const std::string line =
        "Last update of DEV-1 at 2026-12-16 01:02:03: Error writing Flash 0xE000 (Communication Error)";
    EXPECT_EQ(w.LastUpdateLine(), line);
    EXPECT_EQ(debug.Lines().back(), line);

    Pump();
    ASSERT_EQ(Items(), QStringList({"DEV-2"}));
    EXPECT_EQ(Status().toStdString(), "Error writing Flash\r\n0xE000 (Communication Error)");
    EXPECT_EQ(StatusTip(), "Error writing Flash\n0xE000 (Communication Error)\n" + kDefaultUnit + "\n" +
                               QString::fromStdString(line));

    now = now.addSecs(60);
    bool clearedDuringRun = true;
    other->onFrame = [&](const auto&) { clearedDuringRun = clearedDuringRun && !StatusTip().contains("DEV-1"); };
    w.ui.ButStart->click();
    EXPECT_TRUE(clearedDuringRun);
    EXPECT_EQ(w.LastUpdateLine(), "Last update of DEV-2 at 2026-12-16 01:03:03: Nothing written: Bios is up to date");
    EXPECT_TRUE(StatusTip().endsWith(QString::fromStdString(w.LastUpdateLine())));
}

} // namespace
} // namespace tessaro::test
