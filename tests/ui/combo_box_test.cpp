#include "app/ui/combo_box.h"
#include "app/ui/design_fonts.h"
#include "pixel_helpers.h"

#include <QFontMetrics>
#include <QImage>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

// The closed box as the window makes it: 145 x 21, bold 11-pixel text.
struct ClosedBox {
    explicit ClosedBox(const QString& family, const QString& text)
    {
        box.setFont(DesignFont(family));
        box.resize(145, 21);
        box.addItem(text);
    }
    TComboBox box;
};

// A serial of 17 characters, in the design's condensed cut or in the wider cut a
// machine without it falls back to, is drawn whole in the closed box: its last
// character shows (the two serials that differ only there look different) and the
// text fits the field in the font it is drawn in.
TEST(TComboBox, ClosedBoxShowsTheWholeSerial)
{
    struct Case {
        const char* serial;
        const char* lastSwapped;
    };
    const Case cases[] = {
        {"TESSARO-DEMO-0001", "TESSARO-DEMO-0002"},
        {"SERIAL IS MISSING", "SERIAL IS MISSINQ"},
        {"WWWWWWWWWWWWWWWWW", "WWWWWWWWWWWWWWWWM"}, // the widest letters
    };
    for (const char* family : {"DejaVu Sans Condensed", "DejaVu Sans"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(family) + ": " + c.serial);
            ClosedBox one(QString::fromLatin1(family), QString::fromLatin1(c.serial));
            ClosedBox other(QString::fromLatin1(family), QString::fromLatin1(c.lastSwapped));
            const QFont drawn = one.box.ClosedTextFont();
            EXPECT_LE(QFontMetrics(drawn).horizontalAdvance(QString::fromLatin1(c.serial)), one.box.ClosedTextWidth());
            EXPECT_TRUE(drawn.bold());
            EXPECT_EQ(drawn.family(), one.box.font().family());
            EXPECT_NE(test::Render(one.box), test::Render(other.box)) << "the last character is cut off";
        }
    }
}

TEST(TComboBox, TextThatFitsKeepsTheDesignFont)
{
    for (const char* text : {"", "TESSARO-1", "TESSARO-DEMO-0001"}) {
        SCOPED_TRACE(text);
        ClosedBox closed(QStringLiteral("DejaVu Sans Condensed"), QString::fromLatin1(text));
        if (QFontMetrics(closed.box.font()).horizontalAdvance(QString::fromLatin1(text)) > closed.box.ClosedTextWidth())
            continue; // this machine's condensed cut is wider than the design's
        EXPECT_EQ(closed.box.ClosedTextFont(), closed.box.font());
    }
}

TEST(FontFittingWidth, ShrinksOnlyAsFarAsNeededAndNeverBelowTheFloor)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(11);
    font.setBold(true);
    const QString text = QStringLiteral("TESSARO-DEMO-0001");
    const int wide = QFontMetrics(font).horizontalAdvance(text);

    EXPECT_EQ(FontFittingWidth(font, text, wide).pixelSize(), 11);
    const QFont smaller = FontFittingWidth(font, text, wide - 1);
    ASSERT_LT(smaller.pixelSize(), 11);
    EXPECT_LE(QFontMetrics(smaller).horizontalAdvance(text), wide - 1);
    QFont oneLarger = smaller;
    oneLarger.setPixelSize(smaller.pixelSize() + 1);
    EXPECT_GT(QFontMetrics(oneLarger).horizontalAdvance(text), wide - 1) << "shrunk further than needed";
    EXPECT_EQ(FontFittingWidth(font, text, 1).pixelSize(), kSmallestFittingPixelSize);
}

} // namespace
} // namespace tessaro
