#include "app/ui/led.h"
#include "pixel_helpers.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

QColor CentrePixel(TLed& led)
{
    return test::Render(led).pixelColor(TLed::kDiameter / 2, TLed::kDiameter / 2);
}

TEST(TLed, StartsOffRedWithLimeAsOnColour)
{
    TLed led;
    EXPECT_FALSE(led.Active());
    EXPECT_EQ(led.ColorOn(), QColor(0, 255, 0));
    EXPECT_EQ(led.ShownColor(), QColor(255, 0, 0));
    EXPECT_EQ(led.size(), QSize(17, 17));
    EXPECT_EQ(CentrePixel(led), QColor(255, 0, 0));
}

// The sequence the device selection runs: off, yellow while identifying, then
// lime by changing only the on colour; and back off.
TEST(TLed, ShowsOnColourOnlyWhileOnAndFollowsItsChangesAtOnce)
{
    struct Step {
        bool active;
        QColor colorOn;
        QColor shown;
    };
    const QColor red(255, 0, 0), yellow(255, 255, 0), lime(0, 255, 0);
    const Step steps[] = {
        {false, yellow, red}, {true, yellow, yellow}, {true, lime, lime}, {true, yellow, yellow}, {false, lime, red},
    };
    TLed led;
    for (const Step& s : steps) {
        led.SetActive(s.active);
        led.SetColorOn(s.colorOn);
        EXPECT_EQ(led.ShownColor(), s.shown);
        EXPECT_EQ(CentrePixel(led), s.shown) << "active " << s.active;
    }
}

} // namespace
} // namespace tessaro
