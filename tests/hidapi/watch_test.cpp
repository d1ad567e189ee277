// watch on simulated TESSAROs through the shipped hidapi backend and its udev
// monitor: devices arriving at different times, one leaving mid-write, one coming
// back after its own update, and a stop during a write.
#include "cli/exit_codes.h"
#include "cli/multi_commands.h"
#include "multi_rig.h"

#include <QJsonArray>

#include <csignal>
#include <map>
#include <utility>

namespace tessaro::test {
namespace {

using WatchTest = MultiRig;

TEST_F(WatchTest, DevicesArriveLeaveComeBackAndAStopEndsTheWriteInProgress)
{
    // At start: one to update, one that stalls in its write until the stop.
    auto first = NewModel();
    std::string firstPath = Attach(u"FIRST", first);
    auto held = std::make_shared<HeldDevice>(NewModel(), 3);
    Attach(u"HELD", held);
    Start(2);
    // Plugged in later: one to update, one pulled out in the middle of block 3.
    auto later = NewModel();
    auto leaving = NewModel();
    leaving->unplugAfterFrame = 4 + 6 * 3 + 2;

    int step = 0;
    bool stopAsked = false;
    std::size_t firstFrames = 0;
    const auto tick = [&] {
        if (stopAsked)
            held->Release(); // asked again after the stop was seen: the write ends at the next block boundary
        const int reported = int(OutLines().size());
        if (step == 0 && reported >= 1) {
            // FIRST is written: it re-enumerates, current now, and the others arrive.
            firstFrames = first->frames.size(); // its run is over: nothing else touches it now
            hiddouble::Unplug(firstPath);
            Attach(u"FIRST", first);
            Attach(u"LATER", later);
            Attach(u"LEAVING", leaving);
            step = 1;
        } else if (step == 1 && reported >= 3 && held->Held()) {
            step = 2;
            stopAsked = true;
            std::raise(SIGTERM); // as a service manager stops the bench
        }
    };

    const int code = cli::RunWatch(*link, image, Args(cli::Command::Watch, true), console, workerClock, tick);

    std::map<QString, QJsonObject> bySerial;
    QJsonObject summary;
    for (const auto& line : OutLines()) {
        const QJsonObject o = Json(line);
        ASSERT_FALSE(o.isEmpty()) << line.toStdString();
        if (o[QStringLiteral("command")].toString() == QStringLiteral("watch"))
            summary = o;
        else
            EXPECT_TRUE(bySerial.emplace(o[QStringLiteral("serial")].toString(), o).second)
                << "reported twice: " << line.toStdString();
    }
    ASSERT_EQ(bySerial.size(), 4u) << Out().toStdString();
    EXPECT_EQ(bySerial[QStringLiteral("FIRST")][QStringLiteral("outcome")].toString(), QStringLiteral("written"));
    EXPECT_EQ(bySerial[QStringLiteral("LATER")][QStringLiteral("outcome")].toString(), QStringLiteral("written"));
    EXPECT_TRUE(bySerial[QStringLiteral("LEAVING")][QStringLiteral("message")].toString().contains(
        QStringLiteral("Error writing Flash: 0xE000 (Communication Error)")));
    EXPECT_EQ(bySerial[QStringLiteral("HELD")][QStringLiteral("outcome")].toString(), QStringLiteral("stopped"));
    EXPECT_TRUE(bySerial[QStringLiteral("HELD")][QStringLiteral("message")].toString().startsWith(
        QStringLiteral("HELD: Update stopped")));
    EXPECT_EQ(bySerial[QStringLiteral("HELD")][QStringLiteral("blocksWritten")].toInt(), 4);

    EXPECT_TRUE(FlashHoldsImage(*first));
    EXPECT_TRUE(FlashHoldsImage(*later));
    EXPECT_FALSE(FlashHoldsImage(*leaving));
    EXPECT_TRUE(held->model->InBootMode()) << "a stopped write leaves the device in its boot loader";
    // The device that came back was identified again, but not written again.
    EXPECT_GT(first->frames.size(), firstFrames);
    EXPECT_EQ(first->blocksWritten, bySerial[QStringLiteral("FIRST")][QStringLiteral("blocksWritten")].toInt());

    EXPECT_EQ(summary[QStringLiteral("written")].toInt(), 2);
    EXPECT_EQ(summary[QStringLiteral("current")].toInt(), 0);
    EXPECT_EQ(summary[QStringLiteral("failed")].toInt(), 1);
    EXPECT_EQ(summary[QStringLiteral("stopped")].toInt(), 1);
    EXPECT_EQ(code, 128 + SIGTERM);
    EXPECT_EQ(summary[QStringLiteral("exitCode")].toInt(), code);
}

// A device that enumerates anew as it leaves its boot loader cannot answer the
// final identification on its old node; once back, and current, its write is
// reported once, as written, and the device is not written again.
TEST_F(WatchTest, ADeviceThatEnumeratesAnewAfterItsWriteIsReportedOnceAsWritten)
{
    auto model = NewModel();
    auto path = std::make_shared<std::string>(Attach(u"REENUM", model));
    model->onFrame = [weak = std::weak_ptr(model), path](const std::array<std::uint8_t, 64>& f) {
        if (f[2] != cmd::kSetMode || f[3] != cmd::kBootModeOff)
            return;
        hiddouble::Unplug(*path);
        if (auto self = weak.lock())
            *path = Attach(u"REENUM", self);
    };
    Start(1);

    bool raised = false;
    const auto tick = [&] {
        if (!OutLines().isEmpty() && !std::exchange(raised, true))
            std::raise(SIGTERM);
    };
    const int code = cli::RunWatch(*link, image, Args(cli::Command::Watch, true), console, workerClock, tick);

    const auto lines = OutLines();
    ASSERT_EQ(lines.size(), 2) << Out().toStdString();
    const QJsonObject device = Json(lines[0]), summary = Json(lines[1]);
    EXPECT_EQ(device[QStringLiteral("outcome")].toString(), QStringLiteral("written"));
    EXPECT_TRUE(device[QStringLiteral("upToDate")].toBool());
    EXPECT_EQ(device[QStringLiteral("exitCode")].toInt(), cli::kExitOk);
    EXPECT_EQ(summary[QStringLiteral("written")].toInt(), 1);
    EXPECT_EQ(summary[QStringLiteral("failed")].toInt(), 0);
    EXPECT_EQ(code, cli::kExitOk);
    EXPECT_TRUE(FlashHoldsImage(*model));
    EXPECT_EQ(model->blocksWritten, device[QStringLiteral("blocksWritten")].toInt()) << "written once";
}

} // namespace
} // namespace tessaro::test
