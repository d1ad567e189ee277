#include "app/ui/main_form.h"
#include "app/ui/window_frame.h"

#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QKeyEvent>
#include <QTest>
#include <QToolTip>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tessaro {
namespace {

// GoogleTest makes a new fixture object for each TEST_F, so a test may enable buttons or set texts
// without restoring them.
class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetupMainWindowFrame(window);
        form.SetupUi(window);
    }

    // Declared before the form, so it is destroyed after it. The controls belong to this window's
    // widget tree and are deleted with it, not by the tests.
    QWidget window;
    TMainForm form;
};

// The visible text a control carries at start, whatever its kind.
QString TextOf(const QWidget* w)
{
    // These four Qt classes don't derive from one another, so at most one cast succeeds and the
    // order of the checks doesn't matter.
    if (auto* label = qobject_cast<const QLabel*>(w))
        return label->text();
    if (auto* box = qobject_cast<const QGroupBox*>(w))
        return box->title();
    if (auto* button = qobject_cast<const QPushButton*>(w))
        return button->text();
    if (auto* combo = qobject_cast<const QComboBox*>(w))
        return combo->currentText();
    // Any other kind of control gives a null QString, which compares equal to the empty text in
    // the table.
    return {};
}

struct ControlRow {
    // A function rather than a member pointer, because the members have different widget types;
    // each lambda's result converts to QWidget*.
    std::function<QWidget*(const TMainForm&)> member;
    const char* name;
    const char* parent; // object name of the parent; "Main" is the window
    // Relative to the parent, not the window. For example, pBar at (253, 2) inside sBar at (0,
    // 167) lies at (253, 169) in the window.
    QRect geometry;
    const char* text;
    bool enabled;
    const char* family; // nullptr: the control shows no text of its own
};

TEST_F(MainFormTest, EveryControlSitsWhereTheDesignPutsIt)
{
    const ControlRow rows[] = {
        {[](const TMainForm& f) { return f.GroupBox1; },
         "GroupBox1",
         "Main",
         {0, 4, 349, 37},
         "[ VERSION INFO ]",
         true,
         "Tahoma"},
        {[](const TMainForm& f) { return f.Label1; },
         "Label1",
         "GroupBox1",
         {8, 16, 81, 16},
         "Bios-Version:",
         true,
         "Tahoma"},
        {[](const TMainForm& f) { return f.LabBiosVersion; },
         "LabBiosVersion",
         "GroupBox1",
         {96, 16, 89, 16},
         "---",
         true,
         "Tahoma"},
        {[](const TMainForm& f) { return f.GroupBox2; },
         "GroupBox2",
         "Main",
         {0, 48, 349, 73},
         "[ SERIAL NUMBER ]",
         true,
         "Tahoma"},
        {[](const TMainForm& f) { return f.cbHid; }, "cbHid", "GroupBox2", {8, 26, 145, 21}, "", true, "Tahoma"},
        {[](const TMainForm& f) { return f.LED1; }, "LED1", "GroupBox2", {160, 28, 17, 17}, "", true, nullptr},
        {[](const TMainForm& f) { return f.Label2; },
         "Label2",
         "GroupBox2",
         {200, 10, 81, 16},
         "Bootloader:",
         true,
         "Tahoma"},
        {[](const TMainForm& f) { return f.LabSDBoot; },
         "LabSDBoot",
         "GroupBox2",
         {288, 10, 49, 16},
         "---",
         true,
         "Tahoma"},
        {[](const TMainForm& f) { return f.LabBvers; },
         "LabBvers",
         "GroupBox2",
         {200, 26, 81, 16},
         "Bios-Version:",
         true,
         "Tahoma"},
        {[](const TMainForm& f) { return f.LabSDBios; },
         "LabSDBios",
         "GroupBox2",
         {288, 26, 49, 16},
         "---",
         true,
         "Tahoma"},
        {[](const TMainForm& f) { return f.LabBiosInfo; },
         "LabBiosInfo",
         "GroupBox2",
         {208, 42, 129, 16},
         "---",
         true,
         "Tahoma"},
        {[](const TMainForm& f) { return f.Panel1; }, "Panel1", "Main", {0, 126, 349, 41}, "", true, nullptr},
        {[](const TMainForm& f) { return f.ButStart; },
         "ButStart",
         "Panel1",
         {8, 8, 241, 25},
         "START UPDATE",
         false,
         "Verdana"},
        {[](const TMainForm& f) { return f.ButExit; }, "ButExit", "Panel1", {264, 8, 75, 25}, "EXIT", true, "Verdana"},
        {[](const TMainForm& f) { return f.sBar; }, "sBar", "Main", {0, 167, 349, 19}, "", true, "Tahoma"},
        {[](const TMainForm& f) { return f.pBar; }, "pBar", "sBar", {253, 2, 94, 15}, "", true, nullptr},
    };
    for (const ControlRow& row : rows) {
        SCOPED_TRACE(row.name);
        QWidget* w = row.member(form);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->objectName(), QString::fromLatin1(row.name));
        ASSERT_NE(w->parentWidget(), nullptr);
        EXPECT_EQ(w->parentWidget()->objectName(), QString::fromLatin1(row.parent));
        EXPECT_EQ(w->geometry(), row.geometry);
        EXPECT_EQ(TextOf(w), QString::fromLatin1(row.text));
        EXPECT_EQ(w->isEnabled(), row.enabled);
        if (row.family) {
            EXPECT_EQ(w->font().family(), QString::fromLatin1(row.family));
            EXPECT_TRUE(w->font().bold());
            EXPECT_EQ(w->font().pixelSize(), 11);
        }
    }
}

TEST_F(MainFormTest, LabelsCarryTheirDesignedColourAndAlignment)
{
    struct Row {
        QLabel* label;
        QColor color;
        Qt::Alignment horizontal;
    };
    const Row rows[] = {
        {form.Label1, kDesignNavy, Qt::AlignRight},       {form.LabBiosVersion, kDesignMaroon, Qt::AlignLeft},
        {form.Label2, kDesignNavy, Qt::AlignRight},       {form.LabSDBoot, kDesignMaroon, Qt::AlignLeft},
        {form.LabBvers, kDesignNavy, Qt::AlignRight},     {form.LabSDBios, kDesignMaroon, Qt::AlignLeft},
        {form.LabBiosInfo, kDesignMaroon, Qt::AlignLeft},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label->objectName().toStdString());
        EXPECT_EQ(row.label->palette().color(QPalette::WindowText), row.color);
        EXPECT_EQ(row.label->alignment(), row.horizontal | Qt::AlignVCenter);
    }
    EXPECT_EQ(form.GroupBox1->palette().color(QPalette::WindowText), QColor(Qt::black));
    EXPECT_EQ(form.GroupBox2->palette().color(QPalette::WindowText), window.palette().color(QPalette::WindowText));
}

TEST_F(MainFormTest, StartStateBeforeAnyDeviceIsKnown)
{
    EXPECT_EQ(form.cbHid->count(), 0);
    EXPECT_FALSE(form.cbHid->isEditable());
    EXPECT_FALSE(form.LED1->Active());
    EXPECT_EQ(form.pBar->Min(), 0);
    EXPECT_EQ(form.pBar->Max(), 100);
    EXPECT_EQ(form.pBar->Position(), 50);
    EXPECT_TRUE(form.sBar->StatusText().isEmpty());
    EXPECT_EQ(form.Panel1->frameShape(), QFrame::Panel);
    EXPECT_EQ(form.Panel1->frameShadow(), QFrame::Sunken);
    EXPECT_EQ(form.Panel1->palette().color(QPalette::Window), QColor(225, 225, 225));
    ASSERT_NE(form.Timer1, nullptr);
    EXPECT_EQ(form.Timer1->objectName(), QStringLiteral("Timer1"));
    // As a child of the window the timer is deleted along with it.
    EXPECT_EQ(form.Timer1->parent(), &window);
    // The timer must be idle after setup and, once started, fire a single time.
    EXPECT_FALSE(form.Timer1->isActive());
    EXPECT_TRUE(form.Timer1->isSingleShot());
}

// The designed child positions assume the Windows look: the frame's top line runs
// through the middle of the caption, above the first row of controls.
TEST_F(MainFormTest, GroupBoxFrameRunsThroughTheCaptionAboveTheControls)
{
    for (TGroupBox* box : {form.GroupBox1, form.GroupBox2}) {
        SCOPED_TRACE(box->objectName().toStdString());
        // grab() paints into an off-screen pixmap, so the window needn't be shown.
        const QImage image = box->grab().toImage();
        const QColor background = window.palette().color(QPalette::Window);
        // The scan goes down the middle column, 349 / 2 = 174, which has to lie clear of the
        // caption text or the text would be found before the line.
        const int x = box->width() / 2;
        int frameTop = 0;
        // The height test comes first so that no pixel outside the image is read. With no line in
        // the column, frameTop ends at the image height and the checks below fail.
        while (frameTop < image.height() && image.pixelColor(x, frameTop) == background)
            ++frameTop;
        EXPECT_EQ(frameTop, box->CaptionRect().height() / 2);
        int firstChildTop = box->height();
        // Direct children only, since y() is relative to the parent. By the geometry table the
        // topmost child is at 16 in GroupBox1 and at 10 in GroupBox2, so the line must be above
        // those.
        for (const QWidget* child : box->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            firstChildTop = std::min(firstChildTop, child->y());
        EXPECT_LT(frameTop, firstChildTop);
    }
}

TEST_F(MainFormTest, StatusBarSplitsIntoStatusPanelAndProgressPanel)
{
    // The panels fill the bar without a gap: 250 + 99 = 349. The progress bar, from 253 to 347,
    // fits inside the second one. Indexes outside the two panels must give an empty rectangle.
    EXPECT_EQ(form.sBar->PanelRect(0), QRect(0, 0, 250, 19));
    EXPECT_EQ(form.sBar->PanelRect(1), QRect(250, 0, 99, 19));
    EXPECT_TRUE(form.sBar->PanelRect(2).isEmpty());
    EXPECT_TRUE(form.sBar->PanelRect(-1).isEmpty());
}

TEST_F(MainFormTest, StatusPanelAloneShowsItsTooltip)
{
    window.show();
    form.sBar->SetStatusToolTip(QStringLiteral("Error writing Flash\n0x80C3 (Wrong Crypt Code)"));
    // Sends the help event directly instead of waiting for the hover delay, and returns an empty
    // string when no tooltip is up, so both outcomes compare as text.
    const auto hover = [&](QPoint at) {
        QHelpEvent help(QEvent::ToolTip, at, form.sBar->mapToGlobal(at));
        QApplication::sendEvent(form.sBar, &help);
        return QToolTip::isVisible() ? QToolTip::text() : QString();
    };
    // A tooltip fades out rather than going at once, so the empty case comes first.
    EXPECT_EQ(hover(form.sBar->PanelRect(1).center()), "") << "the progress panel has none";
    EXPECT_EQ(hover(form.sBar->PanelRect(0).center()), form.sBar->StatusToolTip());
    // The tooltip is shared by the whole application, so it is taken down before another test
    // runs.
    QToolTip::hideText();
}

TEST_F(MainFormTest, EnterAndKeypadEnterClickAFocusedButtonAsSpaceDoes)
{
    // ButStart starts out disabled, and a disabled button wouldn't react to the keys.
    form.ButStart->setEnabled(true);
    for (QPushButton* button : {form.ButStart, form.ButExit}) {
        SCOPED_TRACE(button->objectName().toStdString());
        int clicks = 0;
        // The lambda refers to this pass's local counter, so the connection is cut at the end of
        // the pass, before the counter goes away.
        const auto counter = QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });
        QTest::keyClick(button, Qt::Key_Space);
        EXPECT_EQ(clicks, 1);
        QTest::keyClick(button, Qt::Key_Return);
        EXPECT_EQ(clicks, 2);
        QTest::keyClick(button, Qt::Key_Enter, Qt::KeypadModifier);
        EXPECT_EQ(clicks, 3);
        // Held down: one click, not one per repeat.
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, QString(), true);
        // Sent by hand because keyClick produces a full press and release; the last constructor
        // argument marks this press as an auto-repeat.
        QApplication::sendEvent(button, &repeat);
        EXPECT_EQ(clicks, 3);
        QObject::disconnect(counter);
    }
    form.ButStart->setEnabled(false);
    bool clicked = false;
    QObject::connect(form.ButStart, &QPushButton::clicked, [&] { clicked = true; });
    QTest::keyClick(form.ButStart, Qt::Key_Return);
    EXPECT_FALSE(clicked) << "a disabled button stays unclicked";
}

TEST_F(MainFormTest, WindowHasFixedSizeAndNoMinimiseOrMaximiseBox)
{
    // Equal minimum and maximum sizes are what fix the window's size. The height is the status
    // bar's top plus its height, 167 + 19 = 186.
    EXPECT_EQ(window.minimumSize(), QSize(349, 186));
    EXPECT_EQ(window.maximumSize(), QSize(349, 186));
    const Qt::WindowFlags flags = window.windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Window));
    EXPECT_TRUE(flags.testFlag(Qt::WindowSystemMenuHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    // This flag turns off Qt's default title bar hints, so just the buttons asked for explicitly
    // are requested.
    EXPECT_TRUE(flags.testFlag(Qt::CustomizeWindowHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_TRUE(window.autoFillBackground());
    EXPECT_EQ(window.font().family(), QStringLiteral("MS Sans Serif"));
    EXPECT_FALSE(window.font().bold());
    EXPECT_EQ(window.font().pixelSize(), 11);
}

} // namespace
} // namespace tessaro
