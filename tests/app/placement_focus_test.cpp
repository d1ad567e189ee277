// The main window's place between runs, whatever state it closes in, and where the
// keyboard focus is, so Enter starts the next update.
#include "window_rig.h"

#include <gtest/gtest.h>

#include <regex>

namespace tessaro::test {
namespace {

struct WindowPlace : ::testing::Test, WindowRig {
    // The four numbers of NormPos as the file holds them.
    QRect StoredNormal() const
    {
        std::smatch m;
        const std::string ini = ReadIni();
        if (!std::regex_search(ini, m, std::regex("\r\nNormPos=(-?\\d+),(-?\\d+),(-?\\d+),(-?\\d+)\r\n")))
            return {};
        const int l = std::stoi(m[1]), t = std::stoi(m[2]), r = std::stoi(m[3]), b = std::stoi(m[4]);
        return {l, t, r - l, b - t};
    }

    // One run: shown, optionally moved and put into a state, closed.
    QRect Run(const QPoint* moveTo, Qt::WindowState closeIn)
    {
        auto& w = Open();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
        if (moveTo) {
            w.move(*moveTo);
            QTest::qWait(20);
        }
        const QRect normal = w.frameGeometry();
        if (closeIn != Qt::WindowNoState) {
            w.setWindowState(closeIn);
            QTest::qWait(20);
        }
        w.close();
        window.reset();
        return normal;
    }
};

// Closed maximised or full screen, the file keeps the frame the window had before,
// run after run.
TEST_F(WindowPlace, TheNormalFrameIsStoredWhateverStateTheWindowClosesIn)
{
    for (const Qt::WindowState state : {Qt::WindowMaximized, Qt::WindowFullScreen, Qt::WindowMinimized}) {
        SCOPED_TRACE(state);
        std::filesystem::remove(IniPath());
        const QPoint place(300, 200);
        const QRect normal = Run(&place, state);
        ASSERT_EQ(normal.topLeft(), place);
        EXPECT_EQ(StoredNormal(), normal);
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(run);
            Run(nullptr, state); // restored from the file, in the stored state, closed again
            EXPECT_EQ(StoredNormal(), normal) << ReadIni();
        }
    }
}

// A start without usable place and ShowCmd 0 would open a resizable window
// maximised; this one has one size and opens normal. What is stored is a whole
// frame on the monitor, which the next start accepts.
TEST_F(WindowPlace, AMaximisedStartStoresAFrameOnTheMonitor)
{
    WriteIni("[Main]\r\nShowCmd=0\r\n");
    {
        auto& w = Open();
        EXPECT_FALSE(w.isMaximized());
        w.close();
        window.reset();
    }
    const QRect stored = StoredNormal();
    EXPECT_TRUE(QRect(0, 0, 1920, 1080).contains(stored)) << ReadIni();
    EXPECT_GE(stored.width(), 349);
    EXPECT_GE(stored.height(), 186);
    Run(nullptr, Qt::WindowNoState);
    EXPECT_EQ(StoredNormal(), stored) << "the next start took the stored frame";
}

// The window has a fixed size: a rectangle in the file is usable only if that size,
// placed at its corner, is on the monitor.
TEST_F(WindowPlace, AFixedSizeWindowIsPlacedOnlyWhereItFitsWhole)
{
    struct Case {
        const char* normPos;
        bool applied;
    };
    const Case cases[] = {
        {"1700,950,1710,960", false},  // a tiny hand-edited rectangle near the corner
        {"1560,860,1915,1075", true},  // the window's own size, just on
        {"1600,860,1955,1075", false}, // the window's own size, just off
        {"100,120,110,130", true},     // tiny, but the window fits there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.normPos);
        WriteIni(std::string("[Main]\r\nPixelsPerInch=96\r\nNormPos=") + c.normPos + "\r\n");
        auto& w = Open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        const QPoint corner(std::atoi(c.normPos), std::atoi(std::strchr(c.normPos, ',') + 1));
        EXPECT_EQ(w.frameGeometry().topLeft() == corner, c.applied)
            << w.frameGeometry().x() << ',' << w.frameGeometry().y();
        EXPECT_TRUE(QRect(0, 0, 1920, 1080).contains(w.frameGeometry()));
        w.close();
        window.reset();
    }
}

// The file holds device pixels: a program-wide scale factor of 2 puts the window at
// half the coordinates, the same place on the screen, and writes the same numbers back.
TEST_F(WindowPlace, AScaleFactorChangeKeepsThePlace)
{
    const QPoint place(600, 400);
    const QRect normal = Run(&place, Qt::WindowNoState);
    const QRect stored = StoredNormal();
    ASSERT_EQ(stored, normal);

    screen.ratio = 2.0;
    auto& w = Open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.frameGeometry().topLeft(), place / 2);
    w.close();
    window.reset();
    EXPECT_EQ(StoredNormal().topLeft(), stored.topLeft());

    screen.ratio = 1.0;
    Run(nullptr, Qt::WindowNoState);
    EXPECT_EQ(StoredNormal().topLeft(), stored.topLeft()) << "back at scale 1, still the same place";
}

struct WindowFocus : ::testing::Test, WindowRig {};

TEST_F(WindowFocus, StartUpdateHasTheFocusOnceEnabledAndAfterEachUpdate)
{
    auto model = AddTessaro(u"DEV-1");
    auto& w = Open();
    ASSERT_TRUE(w.ui.ButStart->isEnabled());
    EXPECT_EQ(w.focusWidget(), w.ui.ButStart) << "after the start-up identification";

    ctrl = true; // each Enter writes the image again
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        QTest::keyClick(w.focusWidget(), Qt::Key_Return);
        EXPECT_EQ(model->blocksWritten, 39 * run) << "Enter started an update";
        EXPECT_EQ(w.focusWidget(), w.ui.ButStart);
    }
}

TEST_F(WindowFocus, AFocusTheOperatorChoseStays)
{
    AddTessaro(u"DEV-1");
    auto& w = Open();
    ASSERT_EQ(w.focusWidget(), w.ui.ButStart);
    // The operator picks the device again in the list: the identification that follows
    // enables START UPDATE again, but the focus stays in the list.
    w.ui.cbHid->setFocus(Qt::TabFocusReason);
    emit w.ui.cbHid->activated(0);
    Pump();
    ASSERT_TRUE(w.ui.ButStart->isEnabled());
    EXPECT_EQ(w.focusWidget(), w.ui.cbHid);
}

TEST_F(WindowFocus, WithoutADeviceTheDisabledButtonDoesNotHoldIt)
{
    auto& w = Open();
    EXPECT_FALSE(w.ui.ButStart->isEnabled());
    EXPECT_NE(w.focusWidget(), w.ui.ButStart);
}

} // namespace
} // namespace tessaro::test
