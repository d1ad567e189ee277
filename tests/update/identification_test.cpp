/*
 * Identifies simulated units through QueryEntry and checks two sides of it: what the view shows,
 * and which frames the unit's model received. A test adds its units, calls Start and then names a
 * unit by its index in the device list. Where the labels cannot show what was remembered, a
 * following UpdateEntry run makes it visible in the frames or in the result. Some tests change the
 * device list or remove the link, to see that results and frames stay with the right unit.
 */
#include "updater_rig.h"

#include <gtest/gtest.h>

#include <optional>

namespace tessaro::test {
namespace {

using Kind = sim::AnswerFault::Kind;

struct Identification : ::testing::Test, UpdaterRig {
    // Set by Make() alone. Tests with several units keep the pointers that AddTessaro returns
    // instead.
    std::shared_ptr<sim::TessaroModel> model;

    // Adds the unit before Start, so that the test finds it as entry 0.
    void Make(sim::TessaroConfig config = {})
    {
        model = AddTessaro(u"DEV-1", std::move(config));
        Start();
    }
};

TEST_F(Identification, AsksTheThreeQuestionsAndFillsTheLabels)
{
    Make();
    // Drops the waits made during Start, so the next check sees only those of the identification.
    clock.sleeps.clear();
    LastIdentification found;
    EXPECT_TRUE(QueryEntry(*updater, view, 0, &found));
    EXPECT_EQ(clock.sleeps, (std::vector<std::uint32_t>{100}));
    EXPECT_EQ(Commands(*model), (std::vector<std::uint8_t>{0xF2, 0xF5, 0xF3}));
    // frames[1] is the second question, 0xF5, the one that asks for the CPU identity.
    EXPECT_EQ(model->frames[1][1], 1);
    EXPECT_EQ(model->frames[1][3], 0x3A);
    EXPECT_EQ(view.boot, "v2.1");
    EXPECT_EQ(view.bios, "v1.2");
    EXPECT_EQ(view.info, "TESSARO OLD");
    EXPECT_EQ(view.status, "") << "an older Bios leaves the status panel empty";
    EXPECT_TRUE(view.startEnabled);
    EXPECT_TRUE(found.last.answered);
    EXPECT_FALSE(found.last.upToDate);
    EXPECT_EQ(found.last.unit.cpuId, "2B0031001151343338343036") << "the chip's identity, as it sent it";
    EXPECT_EQ(found.last.bootVersion, "v2.1");
    EXPECT_EQ(found.last.biosVersion, "v1.2");
    EXPECT_EQ(found.last.biosText, "TESSARO OLD");
    EXPECT_EQ(found.last.generation, 10);
    // These are the parts of version 1.3, the one the unit is compared with, and not the unit's
    // own 1.2.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"1", "3"})) << "image version, decimal";
}

TEST_F(Identification, VersionComparison)
{
    // Only an exact match counts as up to date. A unit with 1.4 is newer than 1.3 and still gets
    // the update, and 2.3 shows that an equal minor number is not enough.
    struct Case {
        std::uint8_t major, minor;
        bool needs;
        const char* status;
    } const cases[] = {{1, 3, false, "Bios is up to date"}, {1, 2, true, ""}, {1, 4, true, ""}, {2, 3, true, ""}};
    for (const auto& c : cases) {
        sim::TessaroConfig config;
        config.firmware = OldFirmware(c.major, c.minor);
        AddTessaro(u"V", config);
    }
    Start();
    for (int i = 0; i < 4; ++i) {
        LastIdentification found;
        EXPECT_TRUE(QueryEntry(*updater, view, i, &found));
        EXPECT_EQ(found.last.upToDate, !cases[i].needs) << i;
        EXPECT_EQ(view.status, cases[i].status) << i;
        EXPECT_TRUE(view.startEnabled);
    }
}

TEST_F(Identification, ToolGenerationTenIsAcceptedElevenIsNot)
{
    sim::TessaroConfig ten, eleven;
    ten.requiredGeneration = 10;
    eleven.requiredGeneration = 11;
    // A minor number of two digits, to show that the label prints it in decimal without padding: 1
    // and 12 become "v1.12".
    eleven.bootMajor = 1;
    eleven.bootMinor = 12;
    AddTessaro(u"TEN", ten);
    auto m = AddTessaro(u"ELEVEN", eleven);
    Start();
    EXPECT_TRUE(QueryEntry(*updater, view, 0));
    EXPECT_FALSE(QueryEntry(*updater, view, 1));
    EXPECT_EQ(view.status, "Update Tool 11 or newer required");
    EXPECT_EQ(view.boot, "v1.12");
    // Entry 0 filled these labels just before, so the dashes show that they were cleared and that
    // a refused unit does not show another's data.
    EXPECT_EQ(view.bios, "---");
    EXPECT_EQ(view.info, "---");
    EXPECT_FALSE(view.startEnabled);
    // The refusal comes right after the boot information; the unit is not asked anything else.
    EXPECT_EQ(Commands(*m), (std::vector<std::uint8_t>{0xF2}));
}

TEST_F(Identification, BiosTextOfSixteenCharactersOrNone)
{
    sim::TessaroConfig full, empty;
    full.overrideBiosText = true;
    // 19 characters, of which the label shows the first 16, up to P.
    full.biosText = "ABCDEFGHIJKLMNOPQRS";
    empty.overrideBiosText = true;
    AddTessaro(u"FULL", full);
    AddTessaro(u"EMPTY", empty);
    Start();
    EXPECT_TRUE(QueryEntry(*updater, view, 0));
    EXPECT_EQ(view.info, "ABCDEFGHIJKLMNOP");
    EXPECT_TRUE(QueryEntry(*updater, view, 1));
    // A unit without a text leaves the label empty, which differs from the "---" of a text that
    // was not read.
    EXPECT_EQ(view.info, "");
}

// Lets each of the three questions fail in some way and checks the labels, the verdict and the
// write code that remain. The last two are not visible in the view, so two update runs per case
// bring them out.
TEST_F(Identification, EachFailingStepKeepsWhatTheRulesSay)
{
    struct Case {
        const char* name;
        sim::AnswerFault fault;
        // A status byte from the unit appears in the low half of the code: 0xC0 gives 0x80C0, and
        // 0x00 gives 0x8000.
        const char* status;
        const char* boot;
        // True only where 0xF3 fails, because by then 0xF5 has been answered and the CPU identity
        // is known.
        bool newWriteCode;
    } const cases[] = {
        {"boot info without data",
         {0xF2, -1, Kind::Status, 0x00},
         "Error Reading Bootinfo = 0x8000 (OK)",
         "---",
         false},
        {"cpu identity timeout",
         {0xF5, -1, Kind::BusyForever},
         "Error Reading CpuInfo = 0xF000 (Timeout)",
         "v2.1",
         false},
        {"bios info refused",
         {0xF3, -1, Kind::Status, 0xC0},
         "Error Reading Biosinfo = 0x80C0 (Unknown Command)",
         "v2.1",
         true},
        {"wrong echo",
         {0xF2, -1, Kind::WrongEcho},
         "Error Reading Bootinfo = 0xA000 (Wrong Command-Byte in Answer)",
         "---",
         false},
        {"overlong",
         {0xF5, -1, Kind::OverlongCount},
         "Error Reading CpuInfo = 0xB000 (Bad Data in Frame)",
         "v2.1",
         false},
        {"segmented", {0xF3, -1, Kind::Segmented}, "Error Reading Biosinfo = 0xB000 (Bad Data in Frame)", "v2.1", true},
    };
    // A current unit identified first leaves its verdict (nothing to write) and its
    // write code; each failing unit after it keeps them as the rules say, which the
    // window's next runs show on the wire.
    sim::TessaroConfig current;
    current.firmware = MakeSampleImage();
    const auto keeper = AddTessaro(u"KEEPER", current);
    std::vector<std::shared_ptr<sim::TessaroModel>> failing;
    for (const auto& c : cases) {
        sim::TessaroConfig config;
        // Differs from the keeper's identity so that the two write codes differ; the last check of
        // the test makes sure of it.
        config.cpuIdentity = {0x11111111, 0x22222222, 0x44444444};
        failing.push_back(AddTessaro(u"X", config));
        failing.back()->faults = {c.fault};
    }
    Start();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // Entry 0 is the keeper, so the failing units begin at 1.
        const int entry = static_cast<int>(i) + 1;
        sim::TessaroModel& m = *failing[i];
        // Repeated in each round, since a failing unit before may have replaced the write code
        // with its own.
        ASSERT_TRUE(QueryEntry(*updater, view, 0)) << c.name;
        EXPECT_FALSE(QueryEntry(*updater, view, entry)) << c.name;
        EXPECT_EQ(view.status, c.status) << c.name;
        EXPECT_EQ(view.boot, c.boot) << c.name;
        EXPECT_EQ(view.bios, "---") << c.name;
        EXPECT_FALSE(view.startEnabled) << c.name;

        // The verdict is kept: a run after it writes nothing.
        std::size_t from = m.frames.size();
        // `from` marks where this run's frames begin, so those of the identification above are not
        // counted.
        EXPECT_EQ(UpdateEntry(*updater, view, entry).step, FailedStep::Identification) << c.name;
        const auto sent = Commands(m, from);
        EXPECT_EQ(std::count(sent.begin(), sent.end(), cmd::kSetMode), 0) << c.name << ": kept";

        // The write code is kept unless the CPU identity was read: a forced run sends it.
        view.force = true;
        // With force set the run goes on to write although the identification fails again, and so
        // reveals the code it holds.
        from = m.frames.size();
        (void)UpdateEntry(*updater, view, entry);
        // Reset before the next round, whose first run must be an unforced one.
        view.force = false;
        std::optional<std::uint16_t> code;
        // Takes the first write frame only. The code stands in bytes 7 and 8 with the low byte
        // first, so 0x34 and 0x12 would give 0x1234. If no such frame was sent, `code` stays empty
        // and the assertion below reports it.
        for (std::size_t f = from; f < m.frames.size() && !code; ++f)
            if (m.frames[f][2] == cmd::kWriteFlash)
                code = std::uint16_t(m.frames[f][7] | m.frames[f][8] << 8);
        ASSERT_TRUE(code) << c.name;
        EXPECT_EQ(*code, c.newWriteCode ? m.ExpectedWriteCode() : keeper->ExpectedWriteCode()) << c.name;
    }
    EXPECT_NE(keeper->ExpectedWriteCode(), failing[0]->ExpectedWriteCode()) << "the chips tell apart";
}

TEST_F(Identification, AGoneDeviceOrABadIndexReachesNoDevice)
{
    std::string path;
    auto m = AddTessaro(u"GONE", {}, &path);
    Start();
    // Pulled once its lock is held, while ClearInfo lets the events run.
    view.onPump = [&, pulled = false]() mutable {
        // The hook may run many times; exchange returns false only the first time, so the device
        // is removed once.
        if (!std::exchange(pulled, true))
            backend->Remove(path);
        Pump();
    };
    EXPECT_FALSE(QueryEntry(*updater, view, 0)) << "gone while ClearInfo let the events run";
    EXPECT_EQ(view.status, "Error Reading Bootinfo = 0xE000 (Communication Error)");
    EXPECT_TRUE(m->frames.empty());
    // No entry has this index, and the status is the same as for a device that went away.
    EXPECT_FALSE(QueryEntry(*updater, view, 3));
    EXPECT_EQ(view.status, "Error Reading Bootinfo = 0xE000 (Communication Error)");
}

// A session talks to the unit it was opened on: a list rebuild while it runs moves
// the entries (its entry now names another unit), not where its frames go.
TEST_F(Identification, ARebuildUnderwayLeavesTheSessionOnItsUnit)
{
    std::string firstPath;
    auto first = AddTessaro(u"FIRST", {}, &firstPath);
    auto second = AddTessaro(u"SECOND");
    Start();
    ASSERT_EQ(updater->Link()->Devices.size(), 2u);
    ASSERT_EQ(updater->Link()->Devices[1].text, "SECOND");
    std::shared_ptr<sim::TessaroModel> third;
    view.onPump = [&] {
        // `third` also serves as the guard that lets the change happen only once. Removing FIRST
        // and adding THIRD turns the list FIRST, SECOND into SECOND, THIRD, so index 1 changes its
        // meaning during the session.
        if (!third) {
            backend->Remove(firstPath);
            third = AddTessaro(u"THIRD");
        }
        Pump();
    };
    LastIdentification found;
    EXPECT_TRUE(QueryEntry(*updater, view, 1, &found));
    ASSERT_EQ(updater->Link()->Devices.size(), 2u);
    EXPECT_EQ(updater->Link()->Devices[1].text, "THIRD") << "the list was rebuilt meanwhile";
    EXPECT_TRUE(first->frames.empty());
    EXPECT_TRUE(third->frames.empty());
    // All three questions reached SECOND, although the list changed while they were being asked.
    EXPECT_EQ(Commands(*second), (std::vector<std::uint8_t>{0xF2, 0xF5, 0xF3}));
}

// With the device link gone nothing is read, and nothing of the unit identified
// before may pass for what this identification found: a run's result and record
// would name the wrong chip.
TEST_F(Identification, WithoutALinkNothingOfTheUnitBeforeRemains)
{
    AddTessaro(u"FIRST");
    Start();
    LastIdentification found;
    // Leaves a real identity behind; without it the empty fields checked later would prove
    // nothing.
    ASSERT_TRUE(QueryEntry(*updater, view, 0, &found));
    ASSERT_FALSE(found.last.unit.cpuId.empty());

    updater->SetLink(nullptr);
    RecordingObserver observer;
    // Force carries a run past a failed identification, as the test of the failing steps shows, so
    // here the missing link has to be what fails it.
    view.force = true;
    const auto r = UpdateEntry(*updater, view, 0, {}, &observer);
    EXPECT_EQ(r.outcome, UpdateOutcome::Failed);
    EXPECT_TRUE(r.unit.cpuId.empty());
    EXPECT_TRUE(r.biosBefore.empty());
    // Asserted, not merely expected, because front() on an empty list is undefined.
    ASSERT_FALSE(observer.found.empty());
    EXPECT_TRUE(observer.found.front().unit.cpuId.empty());
    EXPECT_FALSE(observer.found.front().upToDate);
}

} // namespace
} // namespace tessaro::test
