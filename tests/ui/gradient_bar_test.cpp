#include "app/ui/gradient_bar.h"
#include "pixel_helpers.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>

#include <vector>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(TGradientBar, ClampsPositionToTheRange)
{
    struct Case {
        int position;
        int expected;
    };
    const Case cases[] = {{-5, 0}, {0, 0}, {37, 37}, {100, 100}, {150, 100}};
    for (const Case& c : cases) {
        TGradientBar bar;
        bar.SetPosition(c.position);
        EXPECT_EQ(bar.Position(), c.expected) << "set " << c.position;
    }
}

TEST(TGradientBar, MovingABoundPastThePositionDragsItAlong)
{
    TGradientBar bar;
    bar.SetPosition(80);
    bar.SetMax(60);
    EXPECT_EQ(bar.Position(), 60);
    bar.SetMax(200);
    EXPECT_EQ(bar.Position(), 60);
    bar.SetMin(70);
    EXPECT_EQ(bar.Position(), 70);
    // A maximum below the minimum leaves an empty range, never an inverted one.
    bar.SetMax(10);
    EXPECT_EQ(bar.Min(), 10);
    EXPECT_EQ(bar.Position(), 10);
    EXPECT_EQ(bar.FilledWidth(), 0);
}

// However short the filled part, it runs from exactly navy at its left end to
// exactly blue at its right end, never darker again on the way; beyond it the bar
// shows its base colour.
TEST(TGradientBar, FilledPartIsOneWholeGradient)
{
    const QColor navy(0x00, 0x00, 0x80), blue(0x00, 0x00, 0xFF);
    for (int position : {3, 10, 50, 99, 100}) {
        SCOPED_TRACE(position);
        TGradientBar bar;
        bar.resize(94, 15);
        bar.SetPosition(position);
        const int filled = bar.FilledWidth();
        ASSERT_GT(filled, 1);
        const QImage image = test::Render(bar);
        for (int y : {0, image.height() / 2, image.height() - 1}) {
            EXPECT_EQ(image.pixelColor(0, y), navy) << "row " << y;
            EXPECT_EQ(image.pixelColor(filled - 1, y), blue) << "row " << y;
        }
        const int y = image.height() / 2;
        for (int x = 1; x < filled; ++x) {
            const QColor left = image.pixelColor(x - 1, y), here = image.pixelColor(x, y);
            EXPECT_GE(here.blue(), left.blue()) << "column " << x;
            EXPECT_EQ(here.red() + here.green(), 0) << "column " << x;
        }
        if (filled < image.width()) {
            const QColor rest = image.pixelColor(filled, y);
            EXPECT_FALSE(test::Blueish(rest));
            EXPECT_EQ(rest, bar.palette().color(QPalette::Base));
        }
    }
}

TEST(TGradientBar, EmptyBarShowsOnlyItsBaseColour)
{
    TGradientBar bar;
    bar.resize(94, 15);
    const QImage image = test::Render(bar);
    EXPECT_EQ(image.pixelColor(0, 7), bar.palette().color(QPalette::Base));
}

// Records the filled width each on-screen paint of the bar draws.
struct PaintLog : QObject {
    explicit PaintLog(TGradientBar& b) : bar(b) { bar.installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            widths.push_back(bar.FilledWidth());
        return false;
    }
    TGradientBar& bar;
    std::vector<int> widths;
};

// Pumps events until the bar's last paint drew what it holds now, or a second passes.
bool ShowsCurrentPosition(TGradientBar& bar, PaintLog& log)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 1000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (!log.widths.empty() && log.widths.back() == bar.FilledWidth())
            return true;
    }
    return false;
}

// An update moves the bar after every block and lets events run; painting each
// step would cost every block a paint while the update's timing runs.
TEST(TGradientBar, AMovingBarIsNotRepaintedForEveryStepYetEndsDrawnWhereItStands)
{
    TGradientBar bar;
    bar.resize(94, 15);
    bar.SetMax(1000);
    PaintLog log(bar);
    bar.show();
    ASSERT_TRUE(ShowsCurrentPosition(bar, log));

    // A change that leaves the drawn width as it is paints nothing.
    log.widths.clear();
    bar.SetPosition(1); // width 0 still
    QCoreApplication::processEvents();
    EXPECT_TRUE(log.widths.empty());

    const int steps = 99;
    for (int i = 1; i <= steps; ++i) {
        bar.SetPosition(i * 10);
        QCoreApplication::processEvents();
    }
    EXPECT_LT(log.widths.size(), steps / 2u) << "painted on nearly every step";
    EXPECT_TRUE(ShowsCurrentPosition(bar, log)) << "the last step is never drawn";

    // Either end is drawn by the very next pass of the event loop.
    for (int end : {1000, 0}) {
        bar.SetPosition(500); // drawn just before: this one waits
        QCoreApplication::processEvents();
        bar.SetPosition(end);
        QCoreApplication::processEvents();
        ASSERT_FALSE(log.widths.empty());
        EXPECT_EQ(log.widths.back(), bar.FilledWidth()) << "end " << end;
    }
}

} // namespace
} // namespace tessaro
