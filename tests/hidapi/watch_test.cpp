// watch on simulated TESSAROs through the shipped hidapi backend and its udev
// monitor: devices arriving at different times, one leaving mid-write, one coming
// back after its own update, and a stop during a write.
#include "cli/exit_codes.h"
#include "cli/multi_commands.h"
#include "multi_rig.h"
#include "records/store_recorder.h"
#include "update/device_lock.h"

#include <QJsonArray>

#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <utility>

namespace tessaro::test {
namespace {

using WatchTest = MultiRig;

TEST_F(WatchTest, DevicesArriveLeaveComeBackAndAStopEndsTheWriteInProgress)
{
    // At start: one to update, one that stalls in its write until the stop. Each
    // unit is a chip of its own.
    auto first = NewModel(1);
    std::string firstPath = Attach(u"FIRST", first);
    auto held = std::make_shared<HeldDevice>(NewModel(2), 3);
    Attach(u"HELD", held);
    Start(2);
    // Plugged in later: one to update, one pulled out in the middle of block 3.
    auto later = NewModel(3);
    auto leaving = NewModel(4);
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
// reported once, as written, and the device is not written again. Its record, closed
// as failed when the unit vanished unidentified, ends as written too.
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
    records::StoreRecorder recorder(HistorySetup());
    cli::CliArgs args = Args(cli::Command::Watch, true);
    args.recorder = &recorder;
    const int code = cli::RunWatch(*link, image, args, console, workerClock, tick);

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

    const auto rows = HistoryRows();
    ASSERT_EQ(rows.size(), 1u) << "the unit's return, found current, is no attempt of its own";
    EXPECT_EQ(rows.front().outcome, RecordOutcome::Written);
    EXPECT_EQ(rows.front().biosAfter, "v1.3");
}

} // namespace
} // namespace tessaro::test

namespace tessaro::test {
namespace {

// The bench by unit: a unit is its chip, so serial texts that are shared or
// missing neither merge units nor confirm another unit's write.
struct WatchUnitsTest : MultiRig {
    static std::shared_ptr<sim::TessaroModel> Unit(std::uint32_t chip, bool current = false)
    {
        sim::TessaroConfig config;
        config.firmware = current ? MakeSampleImage() : OldFirmware();
        config.cpuIdentity = {chip, 0x33345111u, 0x36303438u};
        return std::make_shared<sim::TessaroModel>(std::move(config));
    }
    static std::string Plug(std::u16string serial, std::shared_ptr<sim::SimDevice> device, std::string port = {})
    {
        hiddouble::DeviceAttributes attrs = TessaroNode(std::move(serial));
        attrs.port = std::move(port);
        return hiddouble::Plug(attrs, std::move(device));
    }
    // Runs watch until `units` units have finished; `tick` acts on the bench meanwhile.
    // Each tick moves the watch's time on by a second, so its windows pass quickly.
    UpdateRecorder* recorder = nullptr; // where the runs are kept; none when null

    int Watch(int units, std::function<void()> tick = {})
    {
        cli::CliArgs args = Args(cli::Command::Watch, true);
        args.count = units;
        args.recorder = recorder;
        return cli::RunWatch(*link, image, args, console, workerClock, [&] {
            workerClock.SleepMs(1000);
            if (tick)
                tick();
        });
    }
    // The per-unit lines and the summary.
    std::pair<std::vector<QJsonObject>, QJsonObject> Results() const
    {
        std::vector<QJsonObject> lines;
        QJsonObject summary;
        for (const auto& line : OutLines()) {
            const QJsonObject o = Json(line);
            if (o[QStringLiteral("summary")].toBool())
                summary = o;
            else
                lines.push_back(o);
        }
        return {lines, summary};
    }
};

// Leaves its boot loader and never comes back; instead another chip with the same
// serial text, already current, arrives on the bench.
TEST_F(WatchUnitsTest, ASameSerialOtherChipConfirmsNothingAndTheVanishedUnitFails)
{
    auto gone = Unit(0x1001);
    auto other = Unit(0x2002, true);
    auto path = std::make_shared<std::string>(Plug(u"BENCH", gone, "1-1"));
    gone->onFrame = [path, other](const std::array<std::uint8_t, 64>& f) {
        if (f[2] != cmd::kSetMode || f[3] != cmd::kBootModeOff)
            return;
        hiddouble::Unplug(*path);
        Plug(u"BENCH", other, "1-1");
    };
    Start(1);
    const int code = Watch(2);

    const auto [lines, summary] = Results();
    ASSERT_EQ(lines.size(), 2u) << Out().toStdString();
    std::map<QString, QJsonObject> byChip;
    for (const auto& l : lines)
        byChip[l[QStringLiteral("cpuId")].toString()] = l;
    ASSERT_EQ(byChip.size(), 2u) << "two chips, two units";
    QStringList outcomes;
    for (const auto& [chip, l] : byChip) {
        EXPECT_EQ(l[QStringLiteral("port")].toString(), QStringLiteral("1-1"));
        outcomes << l[QStringLiteral("outcome")].toString();
        EXPECT_EQ(l[QStringLiteral("exitCode")].toInt() == cli::kExitOk, outcomes.back() == QStringLiteral("current"));
    }
    outcomes.sort();
    EXPECT_EQ(outcomes, (QStringList{QStringLiteral("current"), QStringLiteral("failed")}))
        << "the written unit is never confirmed by another chip";
    EXPECT_EQ(summary[QStringLiteral("failed")].toInt(), 1);
    EXPECT_EQ(summary[QStringLiteral("current")].toInt(), 1);
    EXPECT_EQ(summary[QStringLiteral("written")].toInt(), 0);
    EXPECT_EQ(summary[QStringLiteral("units")].toArray().size(), 2);
    EXPECT_EQ(code, cli::kExitFailed);
    EXPECT_EQ(other->blocksWritten, 0);
}

TEST_F(WatchUnitsTest, UnitsSharingASerialTextOrHavingNoneAreEachReported)
{
    std::vector<std::shared_ptr<sim::TessaroModel>> units;
    const std::u16string serials[] = {u"SAME", u"SAME", u"", u""};
    for (int i = 0; i < 4; ++i) {
        units.push_back(Unit(0x100 + i));
        Plug(serials[i], units.back(), "1-" + std::to_string(i + 1));
    }
    Start(4);
    EXPECT_EQ(Watch(4), cli::kExitOk) << Err().toStdString();

    const auto [lines, summary] = Results();
    ASSERT_EQ(lines.size(), 4u) << Out().toStdString();
    std::set<QString> chips;
    for (const auto& l : lines) {
        EXPECT_EQ(l[QStringLiteral("outcome")].toString(), QStringLiteral("written"));
        chips.insert(l[QStringLiteral("cpuId")].toString());
    }
    EXPECT_EQ(chips.size(), 4u);
    EXPECT_EQ(summary[QStringLiteral("written")].toInt(), 4);
    for (const auto& m : units)
        EXPECT_TRUE(FlashHoldsImage(*m));
}

// Chips that share one CPU identity (clones, programmed identities) on other ports:
// the written unit that stays away is never confirmed by its twin, the twin is a
// unit of its own, and present twins are named as an identity conflict.
TEST_F(WatchUnitsTest, AWrittenUnitThatStaysAwayIsNotConfirmedByItsTwinOnAnotherPort)
{
    {
        auto gone = Unit(0x5005);
        auto twin = Unit(0x5005, true);
        auto path = std::make_shared<std::string>(Plug(u"A", gone, "1-1"));
        gone->onFrame = [path, twin](const std::array<std::uint8_t, 64>& f) {
            if (f[2] == cmd::kSetMode && f[3] == cmd::kBootModeOff) {
                hiddouble::Unplug(*path);
                Plug(u"B", twin, "1-2");
            }
        };
        Start(1);
        const int code = Watch(2);
        const auto [lines, summary] = Results();
        ASSERT_EQ(lines.size(), 2u) << Out().toStdString();
        std::map<QString, QString> byPort;
        for (const auto& l : lines)
            byPort[l[QStringLiteral("port")].toString()] = l[QStringLiteral("outcome")].toString();
        EXPECT_EQ(byPort[QStringLiteral("1-1")], QStringLiteral("failed"));
        EXPECT_EQ(byPort[QStringLiteral("1-2")], QStringLiteral("current"));
        EXPECT_EQ(summary[QStringLiteral("written")].toInt(), 0);
        EXPECT_EQ(summary[QStringLiteral("units")].toArray().size(), 2);
        EXPECT_EQ(code, cli::kExitFailed);
        EXPECT_EQ(twin->blocksWritten, 0);
    }
}

TEST_F(WatchUnitsTest, PresentTwinsAreNamedAsAConflictAndCountedAsUnits)
{
    {
        for (int port = 1; port <= 3; ++port)
            Plug(u"T", Unit(0x6006, true), "2-" + std::to_string(port));
        Start(3);
        records::StoreRecorder kept(HistorySetup());
        recorder = &kept;
        const int code = Watch(3);
        const auto [lines, summary] = Results();
        ASSERT_EQ(lines.size(), 3u) << Out().toStdString();
        const QJsonArray units = summary[QStringLiteral("units")].toArray();
        ASSERT_EQ(units.size(), 3);
        for (const auto& u : units)
            EXPECT_TRUE(u.toObject()[QStringLiteral("identityConflict")].toBool());
        EXPECT_TRUE(lines[1][QStringLiteral("identityConflict")].toBool());
        EXPECT_TRUE(lines[1][QStringLiteral("message")].toString().contains(QStringLiteral("Identity conflict")));
        EXPECT_EQ(code, cli::kExitOk);
        // Each unit's record names it, the first one's after it was closed.
        const auto rows = HistoryRows();
        ASSERT_EQ(rows.size(), 3u);
        for (const auto& row : rows)
            EXPECT_TRUE(row.identityConflict) << row.port;
    }
}

// A current unit plugged while another is being written might be the written one
// back, so its record waits; it is a unit of its own, and gets its one record, as
// current. The written unit, back on a new node, keeps its one record: its write.
TEST_F(WatchUnitsTest, ACurrentUnitPluggedDuringAnotherWriteGetsItsOwnRecord)
{
    auto written = Unit(0x7001);
    auto current = Unit(0x7002, true);
    auto heard = std::make_shared<std::atomic<bool>>(false);
    current->onFrame = [heard](const std::array<std::uint8_t, 64>&) { *heard = true; };
    auto path = std::make_shared<std::string>(Plug(u"W", written, "3-1"));
    auto plugged = std::make_shared<bool>(false);
    written->onFrame = [weak = std::weak_ptr(written), path, current, heard,
                        plugged](const std::array<std::uint8_t, 64>& f) {
        if (f[2] == cmd::kWriteFlash && !std::exchange(*plugged, true)) {
            // Held in the write until the other unit's run has begun, so that it begins mid-write.
            Plug(u"C", current, "3-2");
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!*heard && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (f[2] == cmd::kSetMode && f[3] == cmd::kBootModeOff) {
            hiddouble::Unplug(*path);
            if (auto self = weak.lock())
                *path = Plug(u"W", self, "3-1");
        }
    };
    Start(1);
    records::StoreRecorder kept(HistorySetup());
    recorder = &kept;
    EXPECT_EQ(Watch(2), cli::kExitOk) << Err().toStdString();
    ASSERT_TRUE(*heard);

    const auto [lines, summary] = Results();
    ASSERT_EQ(lines.size(), 2u) << Out().toStdString();
    std::map<std::string, QString> shown; // CPU identity -> outcome shown
    for (const auto& l : lines)
        shown[l[QStringLiteral("cpuId")].toString().toStdString()] = l[QStringLiteral("outcome")].toString();
    std::map<std::string, std::vector<RecordOutcome>> records; // CPU identity -> its records
    for (const auto& row : HistoryRows())
        records[row.cpuId].push_back(row.outcome.value_or(RecordOutcome::Interrupted));
    ASSERT_EQ(records.size(), 2u) << "one record per unit";
    std::map<QString, RecordOutcome> byOutcome;
    for (const auto& [chip, outcomes] : records) {
        ASSERT_EQ(outcomes.size(), 1u) << chip;
        ASSERT_TRUE(shown.count(chip)) << chip << " recorded but not shown";
        byOutcome[shown[chip]] = outcomes.front();
    }
    EXPECT_EQ(byOutcome[QStringLiteral("written")], RecordOutcome::Written);
    EXPECT_EQ(byOutcome[QStringLiteral("current")], RecordOutcome::Current);
    EXPECT_EQ(summary[QStringLiteral("written")].toInt(), 1);
    EXPECT_EQ(summary[QStringLiteral("current")].toInt(), 1);
    EXPECT_EQ(current->blocksWritten, 0);
}

// A unit that takes no write and re-enumerates at its old version on every visit:
// written twice, then failed and left alone while it stays plugged in.
TEST_F(WatchUnitsTest, AWriteNotTakenIsTriedTwiceThenTheUnitIsLeftAlone)
{
    sim::TessaroConfig config;
    config.firmware = OldFirmware();
    config.cpuIdentity = {0x7007, 0x33345111u, 0x36303438u};
    config.writesNotTaken = true;
    auto unit = std::make_shared<sim::TessaroModel>(std::move(config));
    auto path = std::make_shared<std::string>(Plug(u"STUCK", unit, "1-7"));
    auto away = std::make_shared<std::atomic<bool>>(false);
    unit->onFrame = [path, away](const std::array<std::uint8_t, 64>& f) {
        if (f[2] == cmd::kSetMode && f[3] == cmd::kBootModeOff) {
            hiddouble::Unplug(*path);
            *away = true;
        }
    };
    Start(1);
    int visits = 1, ticks = 0, settled = 0;
    // Up to more visits than the limit allows writes; the bench is stopped once the unit stays.
    const int code = Watch(2, [&] {
        // Back a moment later, as a real unit enumerates anew.
        if (*away && ++ticks >= 2 && visits < 5) {
            *away = false;
            ticks = 0;
            settled = 0;
            ++visits;
            *path = Plug(u"STUCK", unit, "1-7");
        }
        if (++settled == 30)
            std::raise(SIGTERM);
    });
    EXPECT_GE(visits, 3) << "it came back after its second write too";
    const auto [lines, summary] = Results();
    const int blocks = int((image.header.EndOffset() - kImageFlashOffset + kImageBlockSize - 1) / kImageBlockSize);
    EXPECT_EQ(unit->blocksWritten, 2 * blocks) << Out().toStdString();
    EXPECT_EQ(summary[QStringLiteral("failed")].toInt(), 1);
    EXPECT_EQ(summary[QStringLiteral("written")].toInt(), 0);
    EXPECT_EQ(code, cli::kExitFailed);
    for (const auto& l : lines)
        EXPECT_EQ(l[QStringLiteral("outcome")].toString(), QStringLiteral("failed"));
}

// A unit that failed, re-plugged and then written ends current: the last word counts.
TEST_F(WatchUnitsTest, AUnitThatFailedThenSucceededOnReplugEndsCurrent)
{
    auto unit = Unit(0x3003);
    unit->faults.push_back({cmd::kWriteFlash, 5, sim::AnswerFault::Kind::Status, sim::kWrongCryptCode});
    auto path = Plug(u"FLAKY", unit, "1-4");
    Start(1);
    bool replugged = false;
    const auto tick = [&] {
        if (!replugged && OutLines().size() == 1) {
            replugged = true;
            unit->faults.clear();
            hiddouble::Unplug(path);
            path = Plug(u"FLAKY", unit, "1-4");
        }
        if (replugged && OutLines().size() == 2)
            std::raise(SIGTERM);
    };
    cli::CliArgs args = Args(cli::Command::Watch, true);
    const int code = cli::RunWatch(*link, image, args, console, workerClock, tick);

    const auto [lines, summary] = Results();
    ASSERT_EQ(lines.size(), 2u) << Out().toStdString();
    EXPECT_EQ(lines[0][QStringLiteral("outcome")].toString(), QStringLiteral("failed"));
    EXPECT_EQ(lines[1][QStringLiteral("outcome")].toString(), QStringLiteral("written"));
    const QJsonArray rows = summary[QStringLiteral("units")].toArray();
    ASSERT_EQ(rows.size(), 1) << "one unit, seen twice";
    EXPECT_EQ(rows[0].toObject()[QStringLiteral("outcome")].toString(), QStringLiteral("written"));
    EXPECT_EQ(summary[QStringLiteral("failed")].toInt(), 0);
    EXPECT_EQ(code, cli::kExitOk);
    EXPECT_TRUE(FlashHoldsImage(*unit));
}

// Held by another process's update at first: no frame then, and written once the
// other lets go, without a re-plug.
TEST_F(WatchUnitsTest, AUnitInUseIsTriedAgainOnceTheOtherWriterLetsGo)
{
    auto unit = Unit(0x4004);
    const std::string path = Plug(u"BUSY", unit, "1-5");
    Start(1);
    DeviceLockResult other = SystemDeviceLocks().TryLock(path, "BUSY");
    ASSERT_TRUE(other.lock) << other.error;
    other.lock->MarkUpdate();
    int ticks = 0;
    bool framesWhileHeld = false;
    const int code = Watch(1, [&] {
        if (++ticks == 4) {
            framesWhileHeld = !unit->frames.empty();
            other.lock.reset();
        }
    });
    EXPECT_FALSE(framesWhileHeld) << "not a single frame to a unit in use";
    const auto [lines, summary] = Results();
    ASSERT_EQ(lines.size(), 1u) << Out().toStdString();
    EXPECT_EQ(lines[0][QStringLiteral("outcome")].toString(), QStringLiteral("written"));
    EXPECT_EQ(code, cli::kExitOk);
    EXPECT_TRUE(FlashHoldsImage(*unit));
}

// A control socket that a stopped udev daemon left behind: the monitor would never
// tell, so a unit plugged in later is found by scanning, and written.
TEST_F(WatchTest, AUnitPluggedInIsFoundByScanningWhereNoDaemonListensOnTheControlSocket)
{
    ASSERT_TRUE(control.Set(UdevControl::State::DeadSocket));
    hiddouble::SetUdevDelivers(false); // as without a daemon
    Start(0);
    auto model = NewModel();
    bool plugged = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto tick = [&] {
        if (!std::exchange(plugged, true))
            Attach(u"LATE", model);
        if (std::chrono::steady_clock::now() > deadline)
            std::raise(SIGTERM); // never found: the watch ends and the checks below fail
    };
    cli::CliArgs args = Args(cli::Command::Watch, true);
    args.count = 1;
    const int code = cli::RunWatch(*link, image, args, console, workerClock, tick);

    const auto lines = OutLines();
    ASSERT_EQ(lines.size(), 2) << Out().toStdString();
    EXPECT_EQ(Json(lines[0])[QStringLiteral("serial")].toString(), QStringLiteral("LATE"));
    EXPECT_EQ(Json(lines[0])[QStringLiteral("outcome")].toString(), QStringLiteral("written"));
    EXPECT_EQ(code, cli::kExitOk);
    EXPECT_TRUE(FlashHoldsImage(*model));
}

} // namespace
} // namespace tessaro::test
