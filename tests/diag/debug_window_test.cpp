#include "diag/debug_window.h"

#include <QApplication>
#include <QClipboard>
#include <QListView>
#include <QStyledItemDelegate>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using Lines = std::vector<std::string>;

// The rows the log view has been told of, as it draws them.
QStringList Shown(QListView* view)
{
    QStringList rows;
    const QAbstractItemModel* model = view->model();
    for (int r = 0; r < model->rowCount(); ++r)
        rows.append(model->index(r, 0).data().toString());
    return rows;
}

class DebugWindowTest : public ::testing::Test {
protected:
    TDebug debug;
};

TEST_F(DebugWindowTest, StartsHiddenAndEmpty)
{
    EXPECT_FALSE(debug.isVisible());
    EXPECT_EQ(debug.windowTitle(), "Debug");
    EXPECT_EQ(debug.pos(), QPoint(1165, 59));
    EXPECT_EQ(debug.size(), QSize(594, 554));
    QListView* memo = debug.Memo();
    EXPECT_EQ(memo->editTriggers(), QAbstractItemView::NoEditTriggers);
    EXPECT_EQ(memo->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
    EXPECT_EQ(memo->font().pixelSize(), 11);
    const QFontMetrics metrics(memo->font());
    EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char('i')), metrics.horizontalAdvance(QLatin1Char('M')))
        << "a fixed-pitch face: " << QFontInfo(memo->font()).family().toStdString();
    EXPECT_TRUE(debug.Lines().empty());
}

TEST_F(DebugWindowTest, InputReportWhileHiddenIsThereWhenShown)
{
    std::vector<std::uint8_t> report(64);
    for (std::size_t i = 0; i < report.size(); ++i)
        report[i] = static_cast<std::uint8_t>(i);
    debug.AddLine("Plain: 64");
    debug.HexDump(report.data(), 64);
    debug.AddLine("Plain: 0");
    debug.HexDump(report.data(), 0);
    QApplication::processEvents();
    EXPECT_FALSE(debug.isVisible());

    debug.show();
    ASSERT_TRUE(debug.isVisible());
    const QStringList shown = Shown(debug.Memo());
    ASSERT_EQ(shown.size(), 6);
    EXPECT_EQ(shown[0], "Plain: 64");
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(shown[1 + i].startsWith(QString("%1: ").arg(i * 16, 4, 16, QChar('0'))));
    EXPECT_EQ(shown[5], "Plain: 0");
}

TEST_F(DebugWindowTest, NumbersInDecimal)
{
    debug.AddNumber(0);
    debug.AddNumber(-5);
    EXPECT_EQ(debug.Lines(), (Lines{"0", "-5"}));
}

// Each read moves the queued lines into the control, so every line here
// arrives in a batch of its own.
TEST_F(DebugWindowTest, EmptyLinesSurviveSeparateBatches)
{
    debug.AddLine("");
    EXPECT_EQ(debug.Lines(), (Lines{""}));
    debug.AddLine("x");
    debug.AddLine("");
    EXPECT_EQ(debug.Lines(), (Lines{"", "x", ""}));
    debug.AddLine("");
    EXPECT_EQ(debug.Lines(), (Lines{"", "x", "", ""}));
}

TEST_F(DebugWindowTest, EightBitTextIsWindows1252)
{
    debug.AddLine("Gr\xFC\xDF \x80");
    EXPECT_EQ(debug.Text(), QString::fromUtf8("Grüß €"));
    EXPECT_EQ(debug.Lines(), (Lines{"Gr\xFC\xDF \x80"}));
}

TEST_F(DebugWindowTest, DoubleClickClearsAndLaterLinesStartAtTop)
{
    debug.show();
    for (int i = 0; i < 200; ++i)
        debug.AddNumber(i);
    QTest::mouseDClick(debug.Memo()->viewport(), Qt::LeftButton);
    EXPECT_TRUE(debug.Lines().empty());
    EXPECT_TRUE(debug.Text().isEmpty());

    debug.AddLine("after");
    EXPECT_EQ(debug.Lines(), (Lines{"after"}));
}

TEST_F(DebugWindowTest, ClearDropsLinesNotYetShown)
{
    debug.AddLine("queued");
    debug.MemoDblClick(nullptr);
    QApplication::processEvents();
    EXPECT_TRUE(debug.Lines().empty());
}

// The designed bounds are outer numbers, frame included, wherever the window
// system reports a frame (the offscreen platform draws a thin one).
TEST_F(DebugWindowTest, DesignedBoundsAreTheOuterFrame)
{
    debug.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&debug));
    EXPECT_EQ(debug.frameGeometry(), QRect(1165, 59, 594, 554));
    debug.hide();
}

// Each Lines() call moves the queued lines over, so the steps below arrive as
// separate batches: one line over the limit, a batch longer than the whole log,
// and an empty line after the note.
TEST_F(DebugWindowTest, KeepsTheNewestLinesUnderANoteSayingHowManyWent)
{
    const auto note = [](int dropped) { return TDebug::DroppedNote(dropped, 3).toStdString(); };
    debug.SetMaxLines(3);
    for (const char* line : {"1", "2", "3"})
        debug.AddLine(line);
    EXPECT_EQ(debug.Lines(), (Lines{"1", "2", "3"}));
    debug.AddLine("4");
    EXPECT_EQ(debug.Lines(), (Lines{note(1), "2", "3", "4"}));
    for (const char* line : {"5", "6", "7", "8"})
        debug.AddLine(line);
    EXPECT_EQ(debug.Lines(), (Lines{note(5), "6", "7", "8"}));
    debug.AddLine("");
    EXPECT_EQ(debug.Lines(), (Lines{note(6), "7", "8", ""}));
    EXPECT_EQ(note(6), "(6 earlier lines dropped; the log keeps the last 3)");
    EXPECT_EQ(note(1), "(1 earlier line dropped; the log keeps the last 3)");

    debug.MemoDblClick(nullptr);
    debug.AddLine("x");
    EXPECT_EQ(debug.Lines(), (Lines{"x"}));
}

TEST_F(DebugWindowTest, KeepsAHundredThousandLinesByDefault)
{
    EXPECT_EQ(debug.MaxLines(), 100000);
    for (int i = 0; i <= 100000; ++i)
        debug.AddNumber(i);
    const QStringList shown = Shown(debug.Memo());
    ASSERT_EQ(shown.size(), 100001);
    EXPECT_EQ(shown[0], "(1 earlier line dropped; the log keeps the last 100000)");
    EXPECT_EQ(shown[1], "1");
    EXPECT_EQ(shown.back(), "100000");
}

// The store packs lines in chunks of its own: dropping, lowering the bound and
// clearing across many chunk boundaries keep exactly the newest lines, in order.
TEST_F(DebugWindowTest, KeepsTheNewestLinesAcrossTheStoresChunks)
{
    const auto numbers = [](int first, int end) {
        Lines lines;
        for (int i = first; i < end; ++i)
            lines.push_back(std::to_string(i));
        return lines;
    };
    const auto withNote = [](int dropped, int kept, Lines lines) {
        lines.insert(lines.begin(), TDebug::DroppedNote(dropped, kept).toStdString());
        return lines;
    };
    debug.SetMaxLines(1500);
    for (int i = 0; i < 5000; ++i)
        debug.AddNumber(i);
    EXPECT_EQ(debug.Lines(), withNote(3500, 1500, numbers(3500, 5000)));
    debug.SetMaxLines(700); // lowered on a full log: the oldest go at once
    EXPECT_EQ(debug.Lines(), withNote(4300, 700, numbers(4300, 5000)));
    std::vector<std::uint8_t> report(64, 0x41);
    for (int i = 0; i < 300; ++i)
        debug.HexDump(report.data(), 64); // 1200 lines of 72 bytes
    const Lines lines = debug.Lines();
    ASSERT_EQ(lines.size(), 701u);
    EXPECT_EQ(lines[0], TDebug::DroppedNote(5500, 700).toStdString());
    std::string cells;
    for (int i = 0; i < 16; ++i)
        cells += " 41";
    EXPECT_EQ(lines[1], "0000: " + cells + "  " + std::string(16, 'A'));
    EXPECT_EQ(lines.back(), "0030: " + cells + "  " + std::string(16, 'A'));
    debug.MemoDblClick(nullptr);
    for (int i = 0; i < 2000; ++i)
        debug.AddNumber(i);
    EXPECT_EQ(debug.Lines(), withNote(1300, 700, numbers(1300, 2000)));
}

// The shown view catches up in batches from its flush timer: lines dropped between two
// batches leave the top, the note follows the count, and the newest line is in view.
TEST_F(DebugWindowTest, TheShownViewFollowsTheLogBatchByBatch)
{
    debug.SetMaxLines(50);
    debug.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&debug));
    QListView* view = debug.findChild<QListView*>(QStringLiteral("Memo"));
    ASSERT_NE(view, nullptr);
    for (int batch = 0; batch < 4; ++batch) {
        for (int i = 0; i < 30; ++i)
            debug.AddNumber(batch * 30 + i);
        QTest::qWait(120); // the flush timer's batch, not a read of the log
        const QStringList shown = Shown(view);
        QStringList expected;
        const int total = (batch + 1) * 30;
        if (total > 50)
            expected.append(TDebug::DroppedNote(total - 50, 50));
        for (int n = std::max(0, total - 50); n < total; ++n)
            expected.append(QString::number(n));
        ASSERT_EQ(shown, expected) << "batch " << batch;
        const QModelIndex last = view->model()->index(view->model()->rowCount() - 1, 0);
        EXPECT_TRUE(view->viewport()->rect().contains(view->visualRect(last))) << "newest line out of view";
    }
    debug.hide();
}

// A full log moves its lines up row by row; a selected or current line still follows
// its own text up the view, and leaves the selection when it is dropped.
TEST_F(DebugWindowTest, SelectedAndCurrentLinesFollowTheirTextInAFullLog)
{
    debug.SetMaxLines(5);
    debug.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&debug));
    for (int i = 0; i < 8; ++i)
        debug.AddNumber(i);
    QListView* view = debug.Memo();
    QItemSelectionModel* selection = view->selectionModel();
    // Rows: note, 3, 4, 5, 6, 7.
    selection->select(view->model()->index(4, 0), QItemSelectionModel::ClearAndSelect);
    selection->setCurrentIndex(view->model()->index(5, 0), QItemSelectionModel::NoUpdate);
    ASSERT_EQ(debug.SelectedText(), "6");
    for (int i = 8; i < 10; ++i)
        debug.AddNumber(i);
    view = debug.Memo();
    EXPECT_EQ(Shown(view), (QStringList{TDebug::DroppedNote(5, 5), "5", "6", "7", "8", "9"}));
    EXPECT_EQ(debug.SelectedText(), "6");
    EXPECT_EQ(selection->currentIndex().data().toString(), "7");
    for (int i = 10; i < 14; ++i)
        debug.AddNumber(i);
    view = debug.Memo();
    EXPECT_EQ(Shown(view), (QStringList{TDebug::DroppedNote(9, 5), "9", "10", "11", "12", "13"}));
    EXPECT_EQ(debug.SelectedText(), "");
    // Unselected, the rows stay and the lines move under them; the view still shows the newest.
    for (int i = 14; i < 16; ++i)
        debug.AddNumber(i);
    view = debug.Memo();
    EXPECT_EQ(Shown(view), (QStringList{TDebug::DroppedNote(11, 5), "11", "12", "13", "14", "15"}));
    const QModelIndex last = view->model()->index(view->model()->rowCount() - 1, 0);
    EXPECT_TRUE(view->viewport()->rect().contains(view->visualRect(last)));
    debug.hide();
}

TEST_F(DebugWindowTest, SelectedLinesAreCopiedInLogOrder)
{
    debug.SetMaxLines(3);
    for (const char* line : {"a", "b", "c", "d"})
        debug.AddLine(line);
    debug.show();
    QListView* view = debug.Memo();
    // Rows picked bottom up; the note is a row like any other.
    for (int row : {3, 0, 2})
        view->selectionModel()->select(view->model()->index(row, 0), QItemSelectionModel::Select);
    QApplication::clipboard()->clear();
    view->setFocus();
    QTest::keySequence(view, QKeySequence::Copy);
    EXPECT_EQ(QApplication::clipboard()->text(), TDebug::DroppedNote(1, 3) + "\nc\nd");
    EXPECT_EQ(debug.SelectedText(), QApplication::clipboard()->text());
    debug.hide();
}

// The log draws its rows on a quick path of its own; they must look as the style's
// delegate draws them: text, font, selection, focus frame, an elided long line.
TEST_F(DebugWindowTest, RowsLookAsTheStyleDrawsThem)
{
    debug.SetMaxLines(10);
    std::vector<std::uint8_t> report(64);
    for (std::size_t i = 0; i < report.size(); ++i)
        report[i] = static_cast<std::uint8_t>(i * 5 + 0x1B);
    debug.AddNumber(-7);
    debug.AddLine("Plain: 64");
    debug.HexDump(report.data(), 64);
    debug.HexDump(report.data(), 5);
    debug.AddLine("Gr\xFC\xDF \x80 ~{}");
    debug.AddLine("");
    debug.AddLine(std::string(300, 'W'));
    debug.AddLine("last");
    debug.show();
    debug.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&debug));
    QListView* view = debug.Memo();
    ASSERT_EQ(view->model()->rowCount(), 11); // the note and 10 lines
    view->setFocus();
    for (int row : {0, 3, 4, 9})
        view->selectionModel()->select(view->model()->index(row, 0), QItemSelectionModel::Select);
    view->selectionModel()->setCurrentIndex(view->model()->index(4, 0), QItemSelectionModel::NoUpdate);

    const QImage own = view->viewport()->grab().toImage();
    QAbstractItemDelegate* logDelegate = view->itemDelegate();
    QStyledItemDelegate styled;
    view->setItemDelegate(&styled);
    const QImage reference = view->viewport()->grab().toImage();
    view->setItemDelegate(logDelegate);
    EXPECT_FALSE(reference.isNull());
    EXPECT_TRUE(own == reference) << "the log's rows differ from the style's";
    debug.hide();
}

TEST_F(DebugWindowTest, CloseHidesAndKeepsLog)
{
    debug.show();
    debug.AddLine("kept");
    EXPECT_TRUE(debug.close());
    EXPECT_FALSE(debug.isVisible());
    EXPECT_EQ(debug.Lines(), (Lines{"kept"}));
}

} // namespace
