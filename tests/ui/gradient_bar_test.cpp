#include "app/ui/gradient_bar.h"
#include "pixel_helpers.h"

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

// However short the filled part, it runs from navy at its left end to blue at
// its right end; beyond it the bar shows its base colour.
TEST(TGradientBar, FilledPartIsOneWholeGradient)
{
    const QColor navy(0, 0, 128), blue(0, 0, 255);
    for (int position : {10, 50, 100}) {
        TGradientBar bar;
        bar.resize(94, 15);
        bar.SetPosition(position);
        const int filled = bar.FilledWidth();
        ASSERT_GT(filled, 1);
        const QImage image = test::Render(bar);
        const int y = image.height() / 2;
        EXPECT_TRUE(test::Near(image.pixelColor(0, y), navy, 12)) << "position " << position;
        EXPECT_TRUE(test::Near(image.pixelColor(filled - 1, y), blue, 12)) << "position " << position;
        if (filled < image.width()) {
            const QColor rest = image.pixelColor(filled, y);
            EXPECT_FALSE(test::Blueish(rest)) << "position " << position;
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

} // namespace
} // namespace tessaro
