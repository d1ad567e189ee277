// update --all on simulated TESSAROs through the shipped hidapi backend: each
// device on its own thread, a fault on one changing nothing for the others.
#include "cli/commands.h"
#include "cli/exit_codes.h"
#include "cli/multi_commands.h"
#include "multi_rig.h"
#include "records/store_recorder.h"
#include "update/device_lock.h"

#include <QJsonArray>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <map>
#include <utility>

namespace tessaro::test {
namespace {

struct UpdateAllTest : MultiRig {
    int RunAll(bool json = true)
    {
        link->HoldDeviceChanges(); // as the program does for the length of the command
        return cli::RunUpdateAll(*link, image, Args(cli::Command::Update, json), console, workerClock);
    }
};

struct Fault {
    const char* name;
    void (*configure)(sim::TessaroConfig&);
    void (*arm)(sim::TessaroModel&);
    const char* messagePart;
    int blocksWritten;
};

const Fault kFaults[] = {
    {"refusal at block 5", nullptr,
     [](sim::TessaroModel& m) {
         m.faults.push_back({cmd::kWriteFlash, 5, sim::AnswerFault::Kind::Status, sim::kWrongCryptCode});
     },
     "Error writing Flash: 0x80C3 (Wrong Crypt Code)", 5},
    // Three questions, boot mode on, then six frames a block: gone inside block 3.
    {"unplugged mid-write", nullptr, [](sim::TessaroModel& m) { m.unplugAfterFrame = 4 + 6 * 3 + 2; },
     "Error writing Flash: 0xE000 (Communication Error)", 3},
    {"generation 11", [](sim::TessaroConfig& c) { c.requiredGeneration = 11; }, nullptr,
     "Update Tool 11 or newer required", 0},
};

void PrintTo(const Fault& f, std::ostream* os)
{
    *os << f.name;
}

class UpdateAllFault : public UpdateAllTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(UpdateAllFault, TheOthersEndWrittenAndTheJsonAndExitCodeNameTheFailedOne)
{
    const Fault& fault = GetParam();
    constexpr int kFaulty = 2;
    std::vector<std::shared_ptr<sim::TessaroModel>> models;
    for (int i = 0; i < 4; ++i) {
        sim::TessaroConfig config;
        config.firmware = OldFirmware();
        if (i == kFaulty && fault.configure)
            fault.configure(config);
        models.push_back(std::make_shared<sim::TessaroModel>(config));
        if (i == kFaulty && fault.arm)
            fault.arm(*models.back());
        Attach(u"BENCH-" + std::u16string(1, char16_t(u'A' + i)), models.back());
    }
    Start(4);

    EXPECT_EQ(RunAll(), cli::kExitFailed);

    const QJsonObject doc = Json(Out());
    const QJsonArray devices = doc[QStringLiteral("devices")].toArray();
    ASSERT_EQ(devices.size(), 4);
    EXPECT_EQ(doc[QStringLiteral("exitCode")].toInt(), cli::kExitFailed);
    EXPECT_EQ(doc[QStringLiteral("failed")].toInt(), 1);
    EXPECT_EQ(doc[QStringLiteral("written")].toInt(), 3);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const QJsonObject d = devices[i].toObject();
        EXPECT_EQ(d[QStringLiteral("serial")].toString(), QStringLiteral("BENCH-%1").arg(QChar(u'A' + i)));
        if (i == kFaulty) {
            EXPECT_EQ(d[QStringLiteral("exitCode")].toInt(), cli::kExitFailed);
            EXPECT_NE(d[QStringLiteral("outcome")].toString(), QStringLiteral("written"));
            EXPECT_TRUE(d[QStringLiteral("message")].toString().contains(QString::fromUtf8(fault.messagePart)))
                << d[QStringLiteral("message")].toString().toStdString();
            EXPECT_EQ(d[QStringLiteral("blocksWritten")].toInt(), fault.blocksWritten);
            EXPECT_FALSE(FlashHoldsImage(*models[i]));
        } else {
            EXPECT_EQ(d[QStringLiteral("exitCode")].toInt(), cli::kExitOk);
            EXPECT_EQ(d[QStringLiteral("outcome")].toString(), QStringLiteral("written"));
            EXPECT_TRUE(d[QStringLiteral("upToDate")].toBool());
            EXPECT_TRUE(FlashHoldsImage(*models[i]));
            EXPECT_FALSE(models[i]->InBootMode());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(OneOfFour, UpdateAllFault, ::testing::ValuesIn(kFaults), [](const auto& instance) {
    std::string n = instance.param.name;
    std::replace_if(
        n.begin(), n.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return n;
});

// A device that stops answering in the middle of its write holds up no other:
// it is let go only once the others have written theirs, which could never
// happen if the devices took turns (it then fails, and so does the test).
TEST_F(UpdateAllTest, ADeviceThatStallsHoldsUpNoOther)
{
    auto stalled = std::make_shared<HeldDevice>(NewModel(), 2);
    Attach(u"STALLED", stalled);
    auto left = std::make_shared<std::atomic<int>>(0);
    std::vector<std::shared_ptr<sim::TessaroModel>> others;
    for (auto serial : {u"FREE-1", u"FREE-2"}) {
        others.push_back(NewModel());
        // Boot mode left by both free devices: time to let the stalled one go.
        others.back()->onFrame = [stalled, left](const std::array<std::uint8_t, 64>& f) {
            if (f[2] == cmd::kSetMode && f[3] == cmd::kBootModeOff && ++*left == 2)
                stalled->Release();
        };
        Attach(serial, others.back());
    }
    Start(3);

    EXPECT_EQ(RunAll(false), cli::kExitOk) << Err().toStdString();
    EXPECT_TRUE(FlashHoldsImage(*stalled->model));
    for (const auto& m : others)
        EXPECT_TRUE(FlashHoldsImage(*m));
    // A text line per device as it finishes.
    const auto lines = OutLines();
    ASSERT_EQ(lines.size(), 3);
    for (const auto& line : lines)
        EXPECT_TRUE(line.contains("blocks written. Bios is up to date")) << line.toStdString();
}

// A unit that leaves its boot loader by enumerating anew is awaited back: written
// when the same chip returns on its port within the time, failed when it does not.
TEST_F(UpdateAllTest, AUnitThatReEnumeratesIsIdentifiedWhenItComesBack)
{
    const struct {
        const char* name;
        int awayTicks; // each tick moves the command's time on by a second; -1: never back
        const char* outcome;
        int code;
        const char* recordText; // what the record names of a failure: what the unit last told
        bool notTaken = false;  // the unit keeps its old Bios whatever is written
    } cases[] = {
        {"back within the time", 3, "written", cli::kExitOk, ""},
        {"never back", -1, "failed", cli::kExitFailed, "Error Reading Bootinfo"},
        // Looked at, never written again: one write per unit and run.
        {"back at its old version", 3, "failed", cli::kExitFailed, "Bios write not taken", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::TessaroConfig config;
        config.firmware = OldFirmware();
        config.cpuIdentity[0] = 0x8008;
        config.writesNotTaken = c.notTaken;
        auto unit = std::make_shared<sim::TessaroModel>(config);
        hiddouble::DeviceAttributes attrs = TessaroNode(u"ROAMING");
        attrs.port = "3-1";
        auto path = std::make_shared<std::string>(hiddouble::Plug(attrs, unit));
        auto away = std::make_shared<std::atomic<bool>>(false);
        unit->onFrame = [path, away](const std::array<std::uint8_t, 64>& f) {
            if (f[2] == cmd::kSetMode && f[3] == cmd::kBootModeOff) {
                hiddouble::Unplug(*path);
                *away = true;
            }
        };
        Start(1);
        link->HoldDeviceChanges();
        int ticks = 0;
        records::StoreRecorder recorder(HistorySetup());
        cli::CliArgs args = Args(cli::Command::Update, true);
        args.recorder = &recorder;
        const int code = cli::RunUpdateAll(*link, image, args, console, workerClock, [&] {
            workerClock.SleepMs(1000);
            if (*away && c.awayTicks >= 0 && ++ticks == c.awayTicks) {
                *away = false;
                *path = hiddouble::Plug(attrs, unit);
            }
        });
        const QJsonObject doc = Json(Out());
        const QJsonObject device = doc[QStringLiteral("devices")].toArray()[0].toObject();
        EXPECT_EQ(device[QStringLiteral("outcome")].toString(), QLatin1String(c.outcome)) << Out().toStdString();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(doc[QStringLiteral("written")].toInt(), c.code == cli::kExitOk ? 1 : 0);
        EXPECT_EQ(unit->blocksWritten, int((kSampleImageSize + 255) / 256)) << "written once";
        if (!c.notTaken) {
            EXPECT_TRUE(FlashHoldsImage(*unit));
        }
        // The record tells what the document tells; a written one names no failure.
        const auto rows = HistoryRows();
        ASSERT_FALSE(rows.empty());
        const records::Record& row = rows.front();
        ASSERT_TRUE(row.outcome);
        EXPECT_EQ(records::OutcomeName(*row.outcome), c.outcome);
        EXPECT_EQ(row.biosAfter, device[QStringLiteral("bios")].toString().toStdString());
        EXPECT_EQ(row.statusCode, -1);
        EXPECT_EQ(row.statusText.rfind(c.recordText, 0), 0u) << row.statusText;
        if (*c.recordText == '\0') {
            EXPECT_EQ(row.statusText, "");
        }
        link.reset();
        hiddouble::Unplug(*path);
        std::fclose(console.out);
        console.out = std::fopen(outPath.toLocal8Bit().constData(), "w");
    }
}

// Two listed units with one CPU identity are each served and both named as an identity conflict.
TEST_F(UpdateAllTest, TwinsListedTogetherAreEachServedAndNamedAsAConflict)
{
    for (int i = 0; i < 2; ++i) {
        hiddouble::DeviceAttributes attrs = TessaroNode(u"TWIN");
        attrs.port = "5-" + std::to_string(i + 1);
        hiddouble::Plug(attrs, NewModel(0xB00B));
    }
    Start(2);
    link->HoldDeviceChanges();
    records::StoreRecorder recorder(HistorySetup());
    cli::CliArgs args = Args(cli::Command::Update, true);
    args.recorder = &recorder;
    EXPECT_EQ(cli::RunUpdateAll(*link, image, args, console, workerClock), cli::kExitOk) << Out().toStdString();
    const QJsonObject doc = Json(Out());
    EXPECT_EQ(doc[QStringLiteral("written")].toInt(), 2);
    for (const auto& list : {doc[QStringLiteral("devices")].toArray(), doc[QStringLiteral("units")].toArray()}) {
        ASSERT_EQ(list.size(), 2);
        for (const auto& d : list)
            EXPECT_TRUE(d.toObject()[QStringLiteral("identityConflict")].toBool()) << Out().toStdString();
    }
    // The first device's document too is rendered from its amended result, not patched.
    for (const auto& d : doc[QStringLiteral("devices")].toArray())
        EXPECT_TRUE(d.toObject()[QStringLiteral("message")].toString().contains(QStringLiteral("Identity conflict")))
            << Out().toStdString();
    // Each record names it too, the first one's closed before its twin was seen.
    const auto rows = HistoryRows();
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.outcome, RecordOutcome::Written);
        EXPECT_TRUE(row.identityConflict) << row.port;
    }
}

// After a write, a single update identifies the other units present: one that
// reports the written unit's CPU identity is named as an identity conflict in text,
// JSON and record, and is itself left as it was. A run that writes nothing asks
// no other unit anything.
TEST_F(UpdateAllTest, ASingleUpdateNamesATwinPresentOnAnotherPort)
{
    const struct {
        const char* name;
        std::uint32_t otherChip;
        bool json;
        bool conflict;
        bool current = false; // the chosen unit already carries the image
    } cases[] = {
        {"a twin", 0xD00D, true, true},
        {"another chip, told in text", 0xE00E, false, false},
        {"a twin of a current unit", 0xD00D, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(HistoryFile());
        auto chosen = NewModel(0xD00D), other = NewModel(c.otherChip);
        if (c.current) {
            sim::TessaroConfig config;
            config.firmware = MakeSampleImage();
            config.cpuIdentity[0] = 0xD00D;
            chosen = std::make_shared<sim::TessaroModel>(config);
        }
        hiddouble::DeviceAttributes attrs = TessaroNode(u"CHOSEN");
        attrs.port = "6-1";
        const std::string chosenPath = hiddouble::Plug(attrs, chosen);
        attrs = TessaroNode(u"OTHER");
        attrs.port = "6-2";
        const std::string otherPath = hiddouble::Plug(attrs, other);
        Start(2);
        link->HoldDeviceChanges();
        {
            records::StoreRecorder recorder(HistorySetup());
            cli::CliArgs args = Args(cli::Command::Update, c.json);
            args.all = false;
            args.ports = {"6-1"};
            args.recorder = &recorder;
            EXPECT_EQ(cli::RunUpdate(*link, image, args, console), cli::kExitOk) << Err().toStdString();
            const auto rows = HistoryRows();
            ASSERT_EQ(rows.size(), 1u);
            EXPECT_EQ(rows[0].outcome, c.current ? RecordOutcome::Current : RecordOutcome::Written);
            EXPECT_EQ(rows[0].identityConflict, c.conflict);
        }
        if (c.json) {
            const QJsonObject doc = Json(Out());
            EXPECT_EQ(doc[QStringLiteral("identityConflict")].toBool(), c.conflict) << Out().toStdString();
            EXPECT_EQ(doc[QStringLiteral("message")].toString().contains(QStringLiteral("Identity conflict")),
                      c.conflict);
        } else {
            EXPECT_EQ(Err().contains("Identity conflict: the unit on port 6-1 and the unit on port 6-2"), c.conflict)
                << Err().toStdString();
        }
        EXPECT_TRUE(FlashHoldsImage(*chosen));
        EXPECT_EQ(other->blocksWritten, 0);
        EXPECT_EQ(other->frames.empty(), c.current);
        link.reset();
        hiddouble::Unplug(chosenPath);
        hiddouble::Unplug(otherPath);
        std::fclose(console.out);
        std::fclose(console.err);
        console.out = std::fopen(outPath.toLocal8Bit().constData(), "w");
        console.err = std::fopen(errPath.toLocal8Bit().constData(), "w");
    }
}

// Stopped is stopped whatever the number of signals: the block under way ends whole,
// no further Write Flash goes out, and the record says stopped, not interrupted.
TEST_F(UpdateAllTest, TwoSignalsStopTheWriteAndItIsRecordedStopped)
{
    auto held = std::make_shared<HeldDevice>(NewModel(0xA00A), 3);
    Attach(u"SIGNALLED", held);
    Start(1);
    link->HoldDeviceChanges();
    records::StoreRecorder recorder(HistorySetup());
    cli::CliArgs args = Args(cli::Command::Update, true);
    args.recorder = &recorder;
    bool raised = false;
    const int code = cli::RunUpdateAll(*link, image, args, console, workerClock, [&] {
        if (held->Held() && !std::exchange(raised, true)) {
            std::raise(SIGTERM);
            std::raise(SIGINT);
            held->Release();
        }
    });
    EXPECT_EQ(code, 128 + SIGTERM);
    const QJsonObject device = Json(Out())[QStringLiteral("devices")].toArray()[0].toObject();
    EXPECT_EQ(device[QStringLiteral("outcome")].toString(), QStringLiteral("stopped"));
    EXPECT_EQ(held->model->blocksWritten, 4) << "the block under way, no other";
    const auto rows = HistoryRows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().outcome, RecordOutcome::Stopped);
    EXPECT_FALSE(rows.front().identityConflict) << "a unit alone conflicts with none";
}

// Each device's update takes that device's lock: one held by another update is
// left alone, and the others are written.
TEST_F(UpdateAllTest, ADeviceInUseByAnotherUpdateIsLeftAloneAndTheOthersAreWritten)
{
    auto busy = NewModel(), free = NewModel();
    const std::string busyPath = Attach(u"BUSY", busy);
    Attach(u"FREE", free);
    Start(2);
    const DeviceLockResult other = SystemDeviceLocks().TryLock(busyPath, "BUSY");
    ASSERT_TRUE(other.lock) << other.error;
    other.lock->MarkUpdate();

    EXPECT_EQ(RunAll(), cli::kExitFailed);
    const QJsonArray devices = Json(Out())[QStringLiteral("devices")].toArray();
    ASSERT_EQ(devices.size(), 2);
    EXPECT_TRUE(
        devices[0].toObject()[QStringLiteral("message")].toString().contains(QString::fromStdString(InUseText("BUSY"))))
        << devices[0].toObject()[QStringLiteral("message")].toString().toStdString();
    EXPECT_TRUE(busy->frames.empty()) << "not a single frame to a device in use";
    EXPECT_EQ(devices[1].toObject()[QStringLiteral("outcome")].toString(), QStringLiteral("written"));
    EXPECT_TRUE(FlashHoldsImage(*free));
}

// --only, --port and --exclude choose the units served; an excluded unit, such as
// the bench's reference, gets no frame at all. Every result names chip and port.
TEST_F(UpdateAllTest, OnlyPortAndExcludeChooseTheUnitsServed)
{
    struct Case {
        const char* name;
        std::vector<std::string> only, ports, exclude;
        std::vector<bool> served; // A, B, REF
    };
    const Case cases[] = {
        {"exclude the reference", {}, {}, {"REF"}, {true, true, false}},
        {"only A", {"A"}, {}, {}, {true, false, false}},
        {"port of B", {}, {"1-2.2"}, {}, {false, true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hiddouble::Reset();
        std::vector<std::shared_ptr<sim::TessaroModel>> models;
        const std::pair<const char16_t*, const char*> units[] = {{u"A", "1-2.1"}, {u"B", "1-2.2"}, {u"REF", "1-2.3"}};
        for (const auto& [serial, port] : units) {
            models.push_back(NewModel());
            hiddouble::DeviceAttributes attrs = TessaroNode(serial);
            attrs.port = port;
            hiddouble::Plug(attrs, models.back());
        }
        Start(3);
        std::freopen(outPath.toLocal8Bit().constData(), "w", console.out);
        cli::CliArgs args = Args(cli::Command::Update, true);
        args.only = c.only;
        args.ports = c.ports;
        args.exclude = c.exclude;
        link->HoldDeviceChanges();
        EXPECT_EQ(cli::RunUpdateAll(*link, image, args, console, workerClock), cli::kExitOk) << Err().toStdString();
        link.reset();

        const QJsonObject doc = Json(Out());
        const QJsonArray devices = doc[QStringLiteral("devices")].toArray();
        const QJsonArray rows = doc[QStringLiteral("units")].toArray();
        EXPECT_EQ(devices.size(), std::count(c.served.begin(), c.served.end(), true));
        EXPECT_EQ(rows.size(), devices.size());
        for (const auto& d : devices) {
            EXPECT_FALSE(d.toObject()[QStringLiteral("cpuId")].toString().isEmpty());
            EXPECT_TRUE(d.toObject()[QStringLiteral("port")].toString().startsWith(QStringLiteral("1-2.")));
        }
        for (std::size_t i = 0; i < models.size(); ++i) {
            EXPECT_EQ(FlashHoldsImage(*models[i]), bool(c.served[i])) << i;
            if (!c.served[i]) {
                EXPECT_TRUE(models[i]->frames.empty()) << "a unit not served gets no frame";
            }
        }
    }
}

TEST_F(UpdateAllTest, NoDeviceIsExitCodeThree)
{
    Start();
    EXPECT_EQ(RunAll(), cli::kExitNoDevice);
    const QJsonObject doc = Json(Out());
    EXPECT_TRUE(doc[QStringLiteral("devices")].toArray().isEmpty());
    EXPECT_EQ(doc[QStringLiteral("exitCode")].toInt(), cli::kExitNoDevice);
}

} // namespace
} // namespace tessaro::test

namespace tessaro::test {
namespace {

// One bench of units, one for each way a run can end, behind each front end: the
// JSON outcome, the final table, the counters, the exit code and the record must
// all tell the same outcome of each unit.
struct OutcomeAgreement : UpdateAllTest {
    struct Kind {
        const char* name;    // the outcome's one name
        const char* counter; // the counter it counts in
        RecordOutcome record;
        void (*arm)(sim::TessaroConfig&, sim::TessaroModel*);
    };
    static constexpr std::uint32_t kChips = 0x9000;
    inline static const Kind kKinds[] = {
        {"written", "written", RecordOutcome::Written, nullptr},
        {"current", "current", RecordOutcome::Current,
         [](sim::TessaroConfig& c, sim::TessaroModel*) { c.firmware = MakeSampleImage(); }},
        {"failed", "failed", RecordOutcome::Failed,
         [](sim::TessaroConfig&, sim::TessaroModel* m) {
             if (m)
                 m->faults.push_back({cmd::kWriteFlash, 4, sim::AnswerFault::Kind::Status, sim::kWrongCryptCode});
         }},
        {"failed", "failed", RecordOutcome::Failed, // the write not taken
         [](sim::TessaroConfig& c, sim::TessaroModel*) { c.writesNotTaken = true; }},
        {"in use", "failed", RecordOutcome::InUse, nullptr},
    };
    static constexpr int kInUse = 4;

    std::vector<std::string> paths;
    std::vector<std::string> chips;
    DeviceLockResult held;

    // Plugs the bench, a chip range of its own per front end; `inUse`: the last unit is held by another process.
    void Bench(std::uint32_t base, bool inUse)
    {
        for (const auto& p : paths)
            hiddouble::Unplug(p);
        paths.clear();
        chips.clear();
        held = {};
        const int n = inUse ? int(std::size(kKinds)) : kInUse;
        for (int i = 0; i < n; ++i) {
            sim::TessaroConfig config;
            config.firmware = OldFirmware();
            config.cpuIdentity = {base + std::uint32_t(i), 0x33345111u, 0x36303438u};
            if (kKinds[i].arm)
                kKinds[i].arm(config, nullptr);
            auto model = std::make_shared<sim::TessaroModel>(config);
            if (kKinds[i].arm)
                kKinds[i].arm(config, model.get());
            hiddouble::DeviceAttributes attrs = TessaroNode(u"AGREE-" + std::u16string(1, char16_t(u'A' + i)));
            attrs.port = "4-" + std::to_string(i + 1);
            paths.push_back(hiddouble::Plug(attrs, model));
            chips.push_back(CpuIdText(ChipBytes(config.cpuIdentity)));
        }
        if (inUse) {
            held = SystemDeviceLocks().TryLock(paths[kInUse], "AGREE-E");
            ASSERT_TRUE(held.lock) << held.error;
        }
        Start(std::size_t(n));
        link->HoldDeviceChanges();
        std::fclose(console.out);
        std::fclose(console.err);
        console.out = std::fopen(outPath.toLocal8Bit().constData(), "w");
        console.err = std::fopen(errPath.toLocal8Bit().constData(), "w");
    }
    static std::array<std::uint8_t, 12> ChipBytes(const std::array<std::uint32_t, 3>& words)
    {
        std::array<std::uint8_t, 12> id{};
        for (int w = 0; w < 3; ++w)
            for (int b = 0; b < 4; ++b)
                id[std::size_t(w) * 4 + std::size_t(b)] = std::uint8_t(words[std::size_t(w)] >> (8 * b));
        return id;
    }
    // The record of unit `i`: its latest row.
    std::optional<RecordOutcome> RecordOf(int i) const
    {
        for (const auto& row : HistoryRows())
            if (row.cpuId == chips[std::size_t(i)] || (i == kInUse && row.serial == "AGREE-E" && row.cpuId.empty()))
                return row.outcome;
        return std::nullopt;
    }
    // The exit code of a bench of these units: one failure makes it 4.
    static int Combined() { return cli::kExitFailed; }
};

TEST_F(OutcomeAgreement, EachFrontEndTellsEachOutcomeAlike)
{
    records::StoreRecorder recorder(HistorySetup());

    // update, one unit at a time.
    Bench(kChips, true);
    for (int i = 0; i < int(std::size(kKinds)); ++i) {
        SCOPED_TRACE(std::string("update: ") + kKinds[i].name + " #" + std::to_string(i));
        cli::CliArgs args = Args(cli::Command::Update, true);
        args.all = false;
        args.ports = {"4-" + std::to_string(i + 1)};
        args.recorder = &recorder;
        std::fclose(console.out);
        console.out = std::fopen(outPath.toLocal8Bit().constData(), "w");
        const int code = cli::RunUpdate(*link, image, args, console);
        const QJsonObject doc = Json(Out());
        EXPECT_EQ(doc[QStringLiteral("outcome")].toString(), QLatin1String(kKinds[i].name));
        EXPECT_EQ(code, std::string(kKinds[i].counter) == "failed" ? cli::kExitFailed : cli::kExitOk);
        EXPECT_EQ(doc[QStringLiteral("exitCode")].toInt(), code);
        EXPECT_EQ(RecordOf(i), kKinds[i].record);
    }

    // update --all: every unit at once.
    Bench(kChips + 0x100, true);
    {
        SCOPED_TRACE("update --all");
        cli::CliArgs args = Args(cli::Command::Update, true);
        args.recorder = &recorder;
        const int code = cli::RunUpdateAll(*link, image, args, console, workerClock);
        const QJsonObject doc = Json(Out());
        const QJsonArray devices = doc[QStringLiteral("devices")].toArray();
        const QJsonArray units = doc[QStringLiteral("units")].toArray();
        ASSERT_EQ(devices.size(), int(std::size(kKinds))) << Out().toStdString();
        ASSERT_EQ(units.size(), int(std::size(kKinds)));
        std::map<QString, QString> unitOutcomes; // by serial: rows come in the order the units finished
        for (const auto& u : units)
            unitOutcomes[u.toObject()[QStringLiteral("serial")].toString()] =
                u.toObject()[QStringLiteral("outcome")].toString();
        std::map<std::string, int> counted;
        for (int i = 0; i < int(std::size(kKinds)); ++i) {
            SCOPED_TRACE(kKinds[i].name);
            const QJsonObject device = devices[i].toObject();
            EXPECT_EQ(device[QStringLiteral("outcome")].toString(), QLatin1String(kKinds[i].name));
            EXPECT_EQ(unitOutcomes[device[QStringLiteral("serial")].toString()], QLatin1String(kKinds[i].name));
            EXPECT_EQ(RecordOf(i), kKinds[i].record);
            ++counted[kKinds[i].counter];
        }
        for (const char* counter : {"written", "current", "failed", "stopped"})
            EXPECT_EQ(doc[QLatin1String(counter)].toInt(), counted[counter]) << counter;
        EXPECT_EQ(code, Combined());
        EXPECT_EQ(doc[QStringLiteral("exitCode")].toInt(), code);
    }

    // watch, in text: the final table and the closing counts. A unit in use is tried
    // again until free, so this bench has none.
    Bench(kChips + 0x200, false);
    {
        SCOPED_TRACE("watch");
        cli::CliArgs args = Args(cli::Command::Watch, false);
        args.count = kInUse;
        args.recorder = &recorder;
        const int code = cli::RunWatch(*link, image, args, console, workerClock, [&] { workerClock.SleepMs(1000); });
        EXPECT_EQ(code, Combined());
        const QString err = QString::fromLocal8Bit(Err());
        std::map<std::string, int> counted;
        for (int i = 0; i < kInUse; ++i) {
            SCOPED_TRACE(kKinds[i].name);
            const QString port = QString::fromStdString("4-" + std::to_string(i + 1));
            QString row;
            for (const QString& line : err.split(QLatin1Char('\n')))
                if (line.startsWith(port + QLatin1Char(' ')) &&
                    line.contains(QString::fromStdString(chips[std::size_t(i)])))
                    row = line;
            ASSERT_FALSE(row.isEmpty()) << err.toStdString();
            EXPECT_LE(row.size(), 79) << "no row wraps on an 80-column terminal";
            EXPECT_EQ(row.mid(65, 7).trimmed(), QLatin1String(kKinds[i].name)) << row.toStdString();
            EXPECT_EQ(RecordOf(i), kKinds[i].record);
            ++counted[kKinds[i].counter];
        }
        EXPECT_TRUE(QString::fromLocal8Bit(Out()).contains(
            QStringLiteral("Watch ended: %1 written, %2 current, %3 failed, 0 stopped.")
                .arg(counted["written"])
                .arg(counted["current"])
                .arg(counted["failed"])))
            << Out().toStdString();
    }
}

} // namespace
} // namespace tessaro::test
