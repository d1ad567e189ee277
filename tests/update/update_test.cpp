#include "updater_rig.h"

#include "common/utf8.h"

#include <gtest/gtest.h>

namespace tessaro::test {
namespace {

using Kind = sim::AnswerFault::Kind;

// Adding 255 before the division counts a partial last block as a whole one: 256 bytes give 1
// block, 257 give 2.
constexpr int kSampleBlocks = (kSampleImageSize + 255) / 256; // 39

struct Update : ::testing::Test, UpdaterRig {
    std::shared_ptr<sim::TessaroModel> model;
    std::string path;

    // The hook lets events be handled while the run is under way, as the view pumps. The path is
    // kept because the lock tests compare it with the one the updater locks.
    void Make(sim::TessaroConfig config = {})
    {
        model = AddTessaro(u"DEV-1", std::move(config), &path);
        Start();
        view.onPump = [] { Pump(); };
    }
    // Counts from frame `from` on, so a caller can leave out the frames of an earlier exchange.
    std::size_t WriteFlashCount(std::size_t from = 0) const
    {
        auto c = Commands(*model, from);
        return static_cast<std::size_t>(std::count(c.begin(), c.end(), cmd::kWriteFlash));
    }
};

TEST_F(Update, AnOlderBiosIsWrittenByteForByte)
{
    Make();
    clock.sleeps.clear();
    const auto r = UpdateEntry(*updater, view, 0);
    EXPECT_EQ(r.outcome, UpdateOutcome::Written);
    EXPECT_EQ(r.blocksWritten, kSampleBlocks);
    EXPECT_TRUE(FlashHoldsImage(*model));

    std::vector<std::uint32_t> waits{100, 200};
    waits.insert(waits.end(), kSampleBlocks, 30);
    waits.insert(waits.end(), {100, 200, 100});
    EXPECT_EQ(clock.sleeps, waits) << "identification, boot mode, blocks, leave, final identification";

    EXPECT_EQ(view.status, "Bios is up to date");
    EXPECT_TRUE(view.startEnabled);
    EXPECT_TRUE(view.exitEnabled);
    EXPECT_EQ(view.progress, 0);
    EXPECT_EQ(view.beeps, 0);
    EXPECT_FALSE(model->InBootMode());
    EXPECT_TRUE(r.identifiedAfter);
    EXPECT_NE(std::find(view.statusHistory.begin(), view.statusHistory.end(), "Writing Bios"),
              view.statusHistory.end());
    EXPECT_NE(std::find(view.statusHistory.begin(), view.statusHistory.end(), "OK"), view.statusHistory.end());

    // Progress: max is the image's length; position + 256 before each block, the bar full at the last.
    EXPECT_EQ(view.progressMax, static_cast<int>(kSampleImageSize));
    std::vector<int> blockSteps;
    for (int p : view.progressHistory)
        if (p > 0)
            blockSteps.push_back(p);
    ASSERT_EQ(blockSteps.size(), static_cast<std::size_t>(kSampleBlocks));
    EXPECT_EQ(blockSteps.front(), 256);
    EXPECT_EQ(blockSteps.back(), kSampleBlocks * 256);

    // Write Flash addresses are block n at 0x08002000 + 256 n, with the write code.
    int n = 0;
    for (const auto& f : model->frames) {
        if (f[2] != cmd::kWriteFlash)
            continue;
        const std::uint32_t addr = f[3] | f[4] << 8 | f[5] << 16 | std::uint32_t(f[6]) << 24;
        EXPECT_EQ(addr, 0x08002000u + 256u * n);
        EXPECT_EQ(f[7] | f[8] << 8, model->ExpectedWriteCode());
        ++n;
    }
}

TEST_F(Update, ACurrentBiosIsWrittenOnlyWhenForced)
{
    sim::TessaroConfig config;
    config.firmware = MakeSampleImage();
    Make(config);
    auto r = UpdateEntry(*updater, view, 0);
    EXPECT_EQ(r.outcome, UpdateOutcome::Current);
    EXPECT_EQ(Commands(*model), (std::vector<std::uint8_t>{0xF2, 0xF5, 0xF3}));
    EXPECT_EQ(view.status, "Bios is up to date");
    EXPECT_TRUE(view.startEnabled && view.exitEnabled);
    EXPECT_EQ(view.progress, 0);

    view.force = true;
    r = UpdateEntry(*updater, view, 0);
    EXPECT_EQ(r.outcome, UpdateOutcome::Written);
    EXPECT_EQ(WriteFlashCount(), static_cast<std::size_t>(kSampleBlocks));
    EXPECT_EQ(view.status, "Bios is up to date");
}

TEST_F(Update, AFailedFirstIdentificationThenAForcedWrite)
{
    Make();
    model->faults = {{0xF3, 0, Kind::Status, 0xC0}};
    view.force = true;
    const auto r = UpdateEntry(*updater, view, 0);
    EXPECT_EQ(r.outcome, UpdateOutcome::Written);
    EXPECT_TRUE(FlashHoldsImage(*model));
    EXPECT_EQ(view.status, "Bios is up to date") << "the outcome replaces the identification's error";
}

// One way for a run to fail. `inject` prepares the model before the run; the expected commands
// begin after the three identification questions and leave out the Load Buffer pieces. A refused
// Write Flash appears among them without adding to blocksWritten, whereas a block that breaks off
// in its pieces never gets as far as its Write Flash.
struct FailureCase {
    const char* name;
    std::function<void(sim::TessaroModel&)> inject;
    const char* status;
    std::vector<std::uint8_t> commandsAfterFirstIdentification;
    int blocksWritten;
};

TEST_F(Update, FailuresStopTheRunAndSendNothingMore)
{
    const std::vector<std::uint8_t> fiveBlocksThenRefusal = [] {
        std::vector<std::uint8_t> c{0xF0};
        c.insert(c.end(), 6, 0xF9);
        return c;
    }();
    const FailureCase cases[] = {
        {"set mode refused",
         [](auto& m) {
             m.faults = {{0xF0, 0, Kind::Status, 0xC5}};
         },
         "Can't set Bootmode\r\n0x80C5 (Not in Bootmode)",
         {0xF0},
         0},
        {"write flash refused at block 5",
         [](auto& m) {
             m.faults = {{0xF9, 5, Kind::Status, 0xC3}};
         },
         "Error writing Flash\r\n0x80C3 (Wrong Crypt Code)", fiveBlocksThenRefusal, 5},
        {"busy until the time limit",
         [](auto& m) {
             m.faults = {{0xF9, 2, Kind::BusyForever}};
         },
         "Error writing Flash\r\n0xF000 (Timeout)",
         {0xF0, 0xF9, 0xF9, 0xF9},
         2},
        // Frames: 3 identification, Set Mode, then 6 a block; frame 4 + 6*3 + 2 is block 3's second piece.
        {"lost load buffer piece",
         [](auto& m) { m.failFrame = 4 + 6 * 3 + 2; },
         "Error writing Flash\r\n0xE000 (Communication Error)",
         {0xF0, 0xF9, 0xF9, 0xF9},
         3},
        {"unplugged during block 2",
         [](auto& m) { m.unplugAfterFrame = 4 + 6 * 2 + 3; },
         "Error writing Flash\r\n0xE000 (Communication Error)",
         {0xF0, 0xF9, 0xF9},
         2},
        {"unplugged after set mode",
         [](auto& m) { m.unplugAfterFrame = 4; },
         "Can't set Bootmode\r\n0xE000 (Communication Error)",
         {0xF0},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = AddTessaro(u"F");
        Start();
        view = RecordingView{};
        view.onPump = [] { Pump(); };
        c.inject(*m);
        const auto r = UpdateEntry(*updater, view, 0);
        EXPECT_EQ(r.outcome, UpdateOutcome::Failed);
        EXPECT_EQ(r.blocksWritten, c.blocksWritten);
        EXPECT_EQ(m->blocksWritten, c.blocksWritten);
        EXPECT_EQ(view.status, c.status);
        EXPECT_EQ(view.beeps, 1);
        EXPECT_EQ(Commands(*m, 3), c.commandsAfterFirstIdentification) << "no Set Mode 0x00, no final identification";
        EXPECT_TRUE(view.startEnabled && view.exitEnabled);
        EXPECT_EQ(view.progress, 0);
        for (const auto& p : backend->Scan())
            backend->Remove(p.path);
        Pump();
    }
}

// Set Mode and Write Flash answer with a status alone. A device that answers them with
// a segmented (256-byte) answer fails the run with a status that has a text.
TEST_F(Update, ASegmentedAnswerToAStatusOnlyCommandIsBadData)
{
    const struct {
        const char* name;
        sim::AnswerFault fault;
        const char* status;
        std::vector<std::uint8_t> commands;
        int blocksWritten;
    } cases[] = {
        {"set mode", {0xF0, 0, Kind::Segmented}, "Can't set Bootmode\r\n0xB000 (Bad Data in Frame)", {0xF0}, 0},
        {"write flash, block 2",
         {0xF9, 1, Kind::Segmented},
         "Error writing Flash\r\n0xB000 (Bad Data in Frame)",
         {0xF0, 0xF9, 0xF9},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = AddTessaro(u"S");
        Start();
        view = RecordingView{};
        view.onPump = [] { Pump(); };
        m->faults = {c.fault};
        const auto r = UpdateEntry(*updater, view, 0);
        EXPECT_EQ(r.outcome, UpdateOutcome::Failed);
        EXPECT_EQ(r.blocksWritten, c.blocksWritten);
        EXPECT_EQ(view.status, c.status);
        EXPECT_EQ(view.status.find("()"), std::string::npos);
        EXPECT_EQ(Commands(*m, 3), c.commands);
        for (const auto& p : backend->Scan())
            backend->Remove(p.path);
        Pump();
    }
}

TEST_F(Update, NoBlockWhenTheEndOffsetIsAtTheStart)
{
    // End offsets 0x2000, 0x2100 and 0x2101: none, one and two blocks.
    const std::pair<std::uint32_t, int> cases[] = {{0x2000, 0}, {0x1000, 0}, {0x2100, 1}, {0x2101, 2}};
    for (const auto& [end, blocks] : cases) {
        auto bytes = MakeSyntheticImage(0x300, 1, 3, end, "T", 5);
        image = *LoadImage(bytes).image;
        auto m = AddTessaro(u"E");
        Start();
        const auto r = UpdateEntry(*updater, view, 0);
        // Written only when the unit then reports the image's version; a short image may leave the old one.
        EXPECT_EQ(r.outcome == UpdateOutcome::Written, r.identifiedAfter && r.upToDate) << end;
        EXPECT_EQ(r.blocksWritten, blocks) << end;
        EXPECT_EQ(m->blocksWritten, blocks) << end;
        auto c = Commands(*m, 3);
        EXPECT_EQ(c.front(), 0xF0);
        EXPECT_EQ(m->frames[3 + 6 * blocks + 1][3], 0x00) << "boot mode left";
        for (const auto& p : backend->Scan())
            backend->Remove(p.path);
        Pump();
    }
}

// What a session tells its observer, as values and in order; the decisions of the
// command line and the window (signals, progress, confirmation) rest on it.
TEST_F(Update, TheSessionTellsItsObserverWhatHappenedInOrder)
{
    using Events = std::vector<std::string>;
    const Events begin{"identified old", "step writing", "write 2 257", "block 0 256", "block 0 ok"};
    const auto with = [&](Events tail) {
        Events all = begin;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    const struct {
        const char* name;
        std::vector<sim::AnswerFault> faults;
        int stopAtAsk; // 0: never
        Events events;
    } cases[] = {
        {"written",
         {},
         0,
         with({"block 1 512", "block 1 ok", "written 2", "step leaving", "identified current", "finished 1"})},
        {"second block refused",
         {{0xF9, 1, Kind::Segmented}},
         0,
         with({"block 1 512", "block 1 refused", "written 1", "finished 2"})},
        {"stopped before the second block", {}, 2, with({"written 1", "finished 4"})},
    };
    // Two blocks: the second one a single byte.
    image = *LoadImage(MakeSyntheticImage(0x300, 1, 3, 0x2101, "T", 5)).image;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = AddTessaro(u"O");
        Start();
        m->faults = c.faults;
        RecordingObserver observer;
        int asked = 0;
        const auto r = UpdateEntry(
            *updater, view, 0, [&] { return ++asked == c.stopAtAsk; }, &observer);
        EXPECT_EQ(observer.events, c.events);
        ASSERT_FALSE(observer.found.empty());
        EXPECT_EQ(observer.found.front().unit.cpuId, r.unit.cpuId);
        EXPECT_FALSE(r.unit.cpuId.empty());
        EXPECT_EQ(observer.found.front().biosVersion, r.biosBefore);
        for (const auto& p : backend->Scan())
            backend->Remove(p.path);
        Pump();
    }
}

TEST_F(Update, TheDeviceListStaysPutDuringARun)
{
    Make();
    AddTessaro(u"ANOTHER");
    Pump();
    int refreshes = 0;
    link->OnListChanged = [&] { ++refreshes; };
    int pumps = 0;
    view.onPump = [&] {
        if (++pumps == 5)
            AddTessaro(u"LATE");
        Pump();
    };
    const auto r = UpdateEntry(*updater, view, 0);
    EXPECT_EQ(r.outcome, UpdateOutcome::Written);
    EXPECT_EQ(refreshes, 0) << "held while the run went on";
    EXPECT_TRUE(FlashHoldsImage(*model));
    Pump();
    EXPECT_EQ(refreshes, 1) << "the latest list is applied once the run ended";
    EXPECT_EQ(link->Devices.size(), 3u);
}

TEST_F(Update, AStopRequestEndsAtABlockBoundary)
{
    Make();
    int asked = 0;
    const auto r = UpdateEntry(*updater, view, 0, [&] { return ++asked == 4; });
    EXPECT_EQ(r.outcome, UpdateOutcome::Stopped);
    EXPECT_EQ(model->blocksWritten, 3);
    EXPECT_TRUE(model->InBootMode());
    EXPECT_NE(view.status.find("boot loader"), std::string::npos);
    EXPECT_TRUE(view.startEnabled && view.exitEnabled);

    // Running again starts over and completes.
    EXPECT_EQ(UpdateEntry(*updater, view, 0).outcome, UpdateOutcome::Written);
    EXPECT_TRUE(FlashHoldsImage(*model));
}

// Locks that record when they are taken and dropped, counted in frames the device saw.
struct RecordingLocks : DeviceLocks {
    std::function<std::size_t()> frames;
    bool refuse = false;
    std::string refusal;            // the system's refusal; empty: another process holds the unit
    std::vector<std::string> taken; // "path serial"
    std::size_t framesAtLock = 0, framesAtRelease = 0;
    bool held = false;

    // The granted lock. Destroying it is the release, so its destructor notes the frame count at
    // that moment; it refers to its owner, which has to outlive it.
    struct Lock : DeviceLock {
        RecordingLocks& owner;
        explicit Lock(RecordingLocks& o) : owner(o) {}
        ~Lock() override
        {
            owner.held = false;
            owner.framesAtRelease = owner.frames();
        }
    };
    // Notes the attempt even when it refuses. The third value of a refusal tells the two kinds
    // apart: true when another process holds the unit, false when the system would not lock it.
    DeviceLockResult TryLock(const std::string& path, const std::string& serial) override
    {
        taken.push_back(path + ' ' + serial);
        if (refuse && refusal.empty())
            return {nullptr, InUseText(serial), true};
        if (refuse)
            return {nullptr, refusal, false};
        held = true;
        framesAtLock = frames();
        return {std::make_unique<Lock>(*this), {}};
    }
};

TEST_F(Update, TheDeviceLockCoversTheWholeRunAndEachIdentification)
{
    Make();
    RecordingLocks locks;
    locks.frames = [&] { return model->frames.size(); };
    updater->SetDeviceLocks(locks);

    // An identification is an exchange of its own: under the lock, dropped after it.
    ASSERT_TRUE(QueryEntry(*updater, view, 0));
    EXPECT_EQ(locks.taken, std::vector<std::string>{path + " DEV-1"});
    EXPECT_EQ(locks.framesAtLock, 0u);
    EXPECT_FALSE(locks.held);
    locks.taken.clear();

    const std::size_t before = model->frames.size();
    bool heldWhileWriting = true;
    model->onFrame = [&](const std::array<std::uint8_t, 64>&) { heldWhileWriting = heldWhileWriting && locks.held; };
    EXPECT_EQ(UpdateEntry(*updater, view, 0).outcome, UpdateOutcome::Written);
    EXPECT_EQ(locks.taken, std::vector<std::string>{path + " DEV-1"});
    EXPECT_EQ(locks.framesAtLock, before) << "taken before the first identification's first frame";
    EXPECT_EQ(locks.framesAtRelease, model->frames.size()) << "held through the final identification";
    EXPECT_TRUE(heldWhileWriting);
}

TEST_F(Update, ADeviceInUseElsewhereFailsBeforeAnyFrame)
{
    Make();
    RecordingLocks locks;
    locks.frames = [&] { return model->frames.size(); };
    locks.refuse = true;
    updater->SetDeviceLocks(locks);
    view.force = true;

    const auto r = UpdateEntry(*updater, view, 0);
    EXPECT_EQ(r.outcome, UpdateOutcome::InUse);
    EXPECT_TRUE(model->frames.empty());
    EXPECT_EQ(view.status, "Can't start the update\r\nDEV-1 is in use by another update");
    EXPECT_EQ(r.message, view.status);
    EXPECT_EQ(view.beeps, 1);
    EXPECT_TRUE(view.startEnabled && view.exitEnabled);
}

TEST_F(Update, AnIdentificationOfADeviceInUseElsewhereSendsNoFrame)
{
    Make();
    RecordingLocks locks;
    locks.frames = [&] { return model->frames.size(); };
    locks.refuse = true;
    updater->SetDeviceLocks(locks);
    LastIdentification found;
    EXPECT_FALSE(QueryEntry(*updater, view, 0, &found));
    EXPECT_TRUE(found.last.inUse);
    EXPECT_TRUE(model->frames.empty());
    EXPECT_EQ(view.status, "DEV-1 is in use by another update");
    EXPECT_FALSE(view.startEnabled);
}

// Only a lock that another process holds makes a unit "in use"; a lock the system
// refuses (a node that cannot be opened) is a failure, told with the system's reason.
TEST_F(Update, ALockRefusalIsInUseOnlyWhenAnotherProcessHoldsTheUnit)
{
    const struct {
        const char* refusal;
        const char* identified;
        UpdateOutcome outcome;
        const char* finished;
    } cases[] = {
        {"", "in use", UpdateOutcome::InUse, "finished 5"},
        {"cannot lock DEV-1: /dev/hidraw0: Permission denied", "not identified", UpdateOutcome::Failed, "finished 2"},
    };
    Make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identified);
        RecordingLocks locks;
        locks.refuse = true;
        locks.refusal = c.refusal;
        updater->SetDeviceLocks(locks);
        RecordingObserver observer;
        EXPECT_FALSE(QueryEntry(*updater, view, 0, &observer));
        ASSERT_EQ(observer.found.size(), 1u);
        EXPECT_EQ(observer.found[0].inUse, c.outcome == UpdateOutcome::InUse);
        const auto r = UpdateEntry(*updater, view, 0, {}, &observer);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(observer.events, (std::vector<std::string>{c.identified, c.finished}));
        if (*c.refusal) {
            EXPECT_EQ(r.message, std::string("Can't start the update\r\n") + c.refusal);
        }
        EXPECT_TRUE(model->frames.empty());
    }
}

// The window writes after a failed first identification (Ctrl held); the command
// line asks for a successful one first.
TEST_F(Update, WriteOnlyAfterIdentificationStopsAForcedWriteBeforeSetMode)
{
    const struct {
        const char* name;
        std::uint8_t generation;
        std::vector<sim::AnswerFault> faults;
        const char* status;
    } cases[] = {
        {"boot loader demands a newer tool", 11, {}, "Update Tool 11 or newer required"},
        {"CPU identity unreadable",
         10,
         {{0xF5, 0, Kind::Status, 0xC0}},
         "Error Reading CpuInfo = 0x80C0 (Unknown Command)"},
    };
    for (const auto& c : cases) {
        for (const bool onlyAfterIdentification : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (onlyAfterIdentification ? ", command line" : ", window"));
            UpdaterRig rig;
            sim::TessaroConfig config;
            config.requiredGeneration = c.generation;
            auto m = rig.AddTessaro(u"DEV-1", config);
            m->faults = c.faults;
            rig.Start();
            rig.view.force = true;
            rig.updater->SetWriteOnlyAfterIdentification(onlyAfterIdentification);

            const auto r = UpdateEntry(*rig.updater, rig.view, 0);
            const auto sent = Commands(*m);
            const bool setMode = std::find(sent.begin(), sent.end(), cmd::kSetMode) != sent.end();
            EXPECT_FALSE(r.identified);
            if (onlyAfterIdentification) {
                EXPECT_EQ(r.outcome, UpdateOutcome::Failed);
                EXPECT_EQ(r.step, FailedStep::Identification);
                EXPECT_FALSE(setMode);
                EXPECT_FALSE(m->InBootMode());
                EXPECT_EQ(rig.view.status, c.status);
            } else {
                EXPECT_TRUE(setMode);
            }
        }
    }
}

} // namespace
} // namespace tessaro::test

namespace tessaro::test {
namespace {

// Keeps what each attempt's record was opened and closed with.
struct KeptRecords final : UpdateRecorder {
    std::vector<RecordStart> starts;
    std::vector<RecordEnd> ends;
    std::string Open(const RecordStart& start, std::string&) override
    {
        starts.push_back(start);
        return "r" + std::to_string(starts.size());
    }
    void Close(const std::string&, const RecordEnd& end) override { ends.push_back(end); }
};

TEST(UsbSerial, TheRecordKeepsTheDevicesOwnSerialStringExactlyInUtf8)
{
    const struct {
        std::u16string serial;
        std::string usb;  // UTF-8
        std::string text; // the 8-bit text beside it
    } cases[] = {
        {u"TESSARO-0001", "TESSARO-0001", "TESSARO-0001"},
        {u"\u00DCn\u00EF-\u65E5\u672C", "\xC3\x9Cn\xC3\xAF-\xE6\x97\xA5\xE6\x9C\xAC", "\xDCn\xEF-??"},
        {u"A\U0001F600", "A\xF0\x9F\x98\x80", "A?"}, // a surrogate pair is one character
        // A lone surrogate is no valid text: the Linux kernel leaves it out of the
        // UTF-8 it gives; read as UTF-16 (Windows) it becomes U+FFFD, checked below.
        {u"B\xD800-", "B-", "B-"},
        {u"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usb);
        UpdaterRig rig;
        rig.AddTessaro(c.serial);
        rig.Start();
        rig.view.onPump = [] { Pump(); };
        KeptRecords kept;
        rig.updater->SetRecorder(&kept);
        EXPECT_EQ(UpdateEntry(*rig.updater, rig.view, 0).outcome, UpdateOutcome::Written);
        ASSERT_EQ(kept.starts.size(), 1u);
        EXPECT_EQ(kept.starts[0].usbSerial, c.usb);
        if (!c.serial.empty()) {
            EXPECT_EQ(kept.starts[0].serial, c.text);
        }
    }
    EXPECT_EQ(Utf16ToUtf8(u"B\xD800-"), "B\xEF\xBF\xBD-");
}

// A recorder whose every step is told in order, beside what the session's observer is told.
struct OrderedRecords final : UpdateRecorder, SessionObserver {
    bool required = false, refuse = false;
    std::vector<std::string> steps;
    std::vector<RecordEnd> ends;
    std::string Open(const RecordStart& start, std::string& error) override
    {
        steps.push_back("open " + start.serial + (start.cpuId.empty() ? "" : " cpu"));
        if (refuse) {
            error = "disk full";
            return {};
        }
        return "r" + std::to_string(steps.size());
    }
    void Close(const std::string& id, const RecordEnd& end) override
    {
        steps.push_back("close " + id);
        ends.push_back(end);
    }
    bool Required() const override { return required; }
    void Finished(const UpdateResult& r) override { steps.push_back("finished " + r.recordId); }
};

TEST(SessionRecord, TheSessionKeepsItsRowFromTheOneResultBeforeItTellsTheEnd)
{
    using Steps = std::vector<std::string>;
    const struct {
        const char* name;
        bool current = false, refuseLock = false, required = false, refuseRecord = false;
        std::vector<sim::AnswerFault> faults;
        int stopAtAsk = 0; // 0: never
        UpdateOutcome outcome;
        Steps steps;
        RecordOutcome kept;
    } cases[] = {
        {"written",
         false,
         false,
         false,
         false,
         {},
         0,
         UpdateOutcome::Written,
         {"open DEV-1 cpu", "close r1", "finished r1"},
         RecordOutcome::Written},
        {"current",
         true,
         false,
         false,
         false,
         {},
         0,
         UpdateOutcome::Current,
         {"open DEV-1 cpu", "close r1", "finished r1"},
         RecordOutcome::Current},
        {"write refused",
         false,
         false,
         false,
         false,
         {{0xF9, 3, Kind::Status, 0xC3}},
         0,
         UpdateOutcome::Failed,
         {"open DEV-1 cpu", "close r1", "finished r1"},
         RecordOutcome::Failed},
        {"stopped",
         false,
         false,
         false,
         false,
         {},
         2,
         UpdateOutcome::Stopped,
         {"open DEV-1 cpu", "close r1", "finished r1"},
         RecordOutcome::Stopped},
        // The refusal is kept too, under the serial alone: nothing was read.
        {"in use",
         false,
         true,
         false,
         false,
         {},
         0,
         UpdateOutcome::InUse,
         {"open DEV-1", "close r1", "finished r1"},
         RecordOutcome::InUse},
        // No row, no write: nothing to close, and the end is still told.
        {"record required and refused",
         false,
         false,
         true,
         true,
         {},
         0,
         UpdateOutcome::Failed,
         {"open DEV-1 cpu", "finished "},
         RecordOutcome::Failed},
        // A record that is not required and cannot be opened leaves the update as it is.
        {"record refused, not required",
         false,
         false,
         false,
         true,
         {},
         0,
         UpdateOutcome::Written,
         {"open DEV-1 cpu", "finished "},
         RecordOutcome::Failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdaterRig rig;
        sim::TessaroConfig config;
        if (c.current)
            config.firmware = MakeSampleImage();
        auto m = rig.AddTessaro(u"DEV-1", config);
        rig.Start();
        rig.view.onPump = [] { Pump(); };
        m->faults = c.faults;
        RecordingLocks locks;
        locks.frames = [&] { return m->frames.size(); };
        locks.refuse = c.refuseLock;
        rig.updater->SetDeviceLocks(locks);
        OrderedRecords records;
        records.required = c.required;
        records.refuse = c.refuseRecord;
        rig.updater->SetRecorder(&records);
        int asked = 0;
        const auto r = UpdateEntry(
            *rig.updater, rig.view, 0, [&] { return ++asked == c.stopAtAsk; }, &records);
        EXPECT_EQ(r.outcome, c.outcome);
        EXPECT_EQ(records.steps, c.steps);
        if (records.ends.empty())
            continue;
        ASSERT_EQ(records.ends.size(), 1u);
        EXPECT_EQ(r.recordId, "r1");
        EXPECT_EQ(records.ends[0].outcome, c.kept);
        EXPECT_EQ(records.ends[0].blocksWritten, r.blocksWritten);
        EXPECT_EQ(records.ends[0].statusText, r.message);
    }
}

} // namespace
} // namespace tessaro::test
