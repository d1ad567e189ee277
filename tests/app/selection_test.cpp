#include "window_rig.h"

#include <gtest/gtest.h>

namespace tessaro::test {
namespace {

struct Selection : ::testing::Test, WindowRig {};

TEST_F(Selection, TheSavedDeviceIsPreferredEvenAsSecondEntry)
{
    // Section, key and value are in lower case while the device is DEV-2, so the choice holds only
    // if case is ignored in all three.
    WriteIni("[config]\r\ndevice=dev-2\r\n");
    auto first = AddTessaro(u"DEV-1");
    auto second = AddTessaro(u"DEV-2");
    auto& w = Open();
    EXPECT_EQ(Items(), QStringList({"DEV-1", "DEV-2"}));
    EXPECT_EQ(w.ui.cbHid->currentText(), "DEV-2");
    EXPECT_TRUE(first->frames.empty());
    EXPECT_EQ(second->frames.size(), 3u);
    EXPECT_EQ(Led(), kLime);
    EXPECT_EQ(w.ui.LabSDBios->text(), "v1.2");
    EXPECT_TRUE(w.ui.ButStart->isEnabled());
}

TEST_F(Selection, ArrowKeysCompareWithTheTextOfTheLastRefresh)
{
    auto a = AddTessaro(u"A");
    sim::TessaroConfig other;
    // Gives B the boot text v2.7, so the label tells which of the two was identified last.
    other.bootMinor = 7;
    auto b = AddTessaro(u"B", other);
    auto& w = Open();
    ASSERT_EQ(w.ui.cbHid->currentText(), "A");
    ASSERT_EQ(a->frames.size(), 3u);

    ASSERT_TRUE(b->frames.empty());
    // A refresh while A is shown makes A the remembered text.
    auto kbd = TessaroAttributes(u"KBD");
    // Another vendor id makes this a change that does not concern the list, yet it still triggers
    // a refresh.
    kbd.vendorId = 0x046D;
    backend->Attach(kbd, nullptr);
    Pump();
    // Before this refresh the remembered text was empty. Now Down compares B with A and
    // identifies, while Up compares A with A and does nothing.
    ASSERT_EQ(w.PrevText, "A");
    w.ui.cbHid->setFocus();
    QTest::keyClick(w.ui.cbHid, Qt::Key_Down);
    EXPECT_EQ(w.ui.cbHid->currentText(), "B");
    EXPECT_EQ(b->frames.size(), 3u);
    EXPECT_EQ(w.ui.LabSDBoot->text(), "v2.7");

    QTest::keyClick(w.ui.cbHid, Qt::Key_Up);
    EXPECT_EQ(w.ui.cbHid->currentText(), "A");
    EXPECT_EQ(a->frames.size(), 3u) << "back at the remembered text: nothing happens";
    EXPECT_EQ(w.ui.LabSDBoot->text(), "v2.7") << "labels still show the entry identified last";
}

TEST_F(Selection, ChoosingTheShownEntryFromTheOpenedListDoesNothing)
{
    auto a = AddTessaro(u"A");
    auto& w = Open();
    ASSERT_EQ(a->frames.size(), 3u);
    ASSERT_EQ(w.PrevText, "") << "the first list came while nothing was shown";
    // Opening the list stores the shown text, so the activated signal below compares A with A.
    w.ui.cbHid->showPopup();
    EXPECT_EQ(w.PrevText, "A");
    w.ui.cbHid->hidePopup();
    emit w.ui.cbHid->activated(0);
    EXPECT_EQ(a->frames.size(), 3u);
    EXPECT_EQ(Led(), kLime);
}

TEST_F(Selection, AFailedIdentificationLeavesTheLedYellow)
{
    auto bad = AddTessaro(u"BAD");
    // The -1 applies the fault to every such command, and answer byte 0xC1 shows up as 0x80C1 in
    // the status.
    bad->faults = {{0xF5, -1, sim::AnswerFault::Kind::Status, 0xC1}};
    AddTessaro(u"GOOD");
    auto& w = Open();
    EXPECT_EQ(Led(), kYellow);
    EXPECT_EQ(Status(), "Error Reading CpuInfo = 0x80C1 (Unknown Function)");
    EXPECT_FALSE(w.ui.ButStart->isEnabled());
    w.ui.cbHid->setCurrentIndex(1);
    emit w.ui.cbHid->activated(1);
    EXPECT_EQ(Led(), kLime);
}

// The labels show what was read before the question that failed, and "---" for
// the rest; the status panel names the failure.
TEST_F(Selection, AFailedQuestionLeavesTheLabelsOfWhatWasReadBeforeIt)
{
    struct Case {
        std::uint8_t question;
        const char* boot;
        const char* bios;
        const char* info;
        const char* status;
    };
    const Case cases[] = {
        {0xF2, "---", "---", "---", "Error Reading Bootinfo = 0x80C1 (Unknown Function)"},
        {0xF5, "v2.1", "---", "---", "Error Reading CpuInfo = 0x80C1 (Unknown Function)"},
        {0xF3, "v2.1", "---", "---", "Error Reading Biosinfo = 0x80C1 (Unknown Function)"},
    };
    std::u16string serial = u"A";
    for (const Case& c : cases) {
        AddTessaro(serial)->faults = {{c.question, -1, sim::AnswerFault::Kind::Status, 0xC1}};
        ++serial[0];
    }
    auto& w = Open();
    for (int i = 0; i < int(std::size(cases)); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.status);
        if (i > 0) {
            w.ui.cbHid->setCurrentIndex(i);
            emit w.ui.cbHid->activated(i);
        }
        EXPECT_EQ(w.ui.LabSDBoot->text(), c.boot);
        EXPECT_EQ(w.ui.LabSDBios->text(), c.bios);
        EXPECT_EQ(w.ui.LabBiosInfo->text(), c.info);
        EXPECT_EQ(Status(), c.status);
        EXPECT_FALSE(w.ui.ButStart->isEnabled());
    }
}

TEST_F(Selection, RemovingTheSelectedOrTheLastDevice)
{
    std::string p1, p2;
    AddTessaro(u"ONE", {}, &p1);
    AddTessaro(u"TWO", {}, &p2);
    auto& w = Open();
    w.ui.cbHid->setCurrentIndex(1);
    emit w.ui.cbHid->activated(1);
    ASSERT_EQ(w.ui.cbHid->currentText(), "TWO");

    backend->Remove(p2);
    Pump();
    EXPECT_EQ(Items(), QStringList({"ONE"}));
    EXPECT_EQ(w.ui.cbHid->currentText(), "ONE");
    EXPECT_EQ(Led(), kLime) << "the first entry was identified";

    backend->Remove(p1);
    Pump();
    EXPECT_EQ(w.ui.cbHid->count(), 0);
    EXPECT_EQ(w.ui.cbHid->currentText(), "");
    EXPECT_EQ(Led(), kRed);
    EXPECT_EQ(w.ui.LabSDBoot->text(), "---");
    EXPECT_FALSE(w.ui.ButStart->isEnabled());
}

TEST_F(Selection, AnUnrelatedChangeLeavesTheScreenAlone)
{
    auto dev = AddTessaro(u"ONE");
    auto& w = Open();
    ASSERT_EQ(dev->frames.size(), 3u);
    auto kbd = TessaroAttributes(u"KBD");
    kbd.vendorId = 0x046D;
    backend->Attach(kbd, nullptr);
    Pump();
    EXPECT_EQ(dev->frames.size(), 3u) << "same text: no identification";
    EXPECT_EQ(Led(), kLime);
    // The rebuild checked the same device out again: it still answers.
    EXPECT_TRUE(w.QueryDevice());
}

TEST_F(Selection, TheRememberedDeviceWinsBackTheSelectionAtEveryChange)
{
    WriteIni("[CONFIG]\r\nDEVICE=SAVED\r\n");
    AddTessaro(u"OTHER");
    AddTessaro(u"SAVED");
    auto& w = Open();
    // Choosing OTHER without starting an update leaves SAVED as the remembered device, so the next
    // rebuild picks it again.
    w.ui.cbHid->setCurrentIndex(0);
    emit w.ui.cbHid->activated(0);
    ASSERT_EQ(w.ui.cbHid->currentText(), "OTHER");
    AddTessaro(u"THIRD");
    Pump();
    EXPECT_EQ(w.ui.cbHid->currentText(), "SAVED");
}

} // namespace
} // namespace tessaro::test
