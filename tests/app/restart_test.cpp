#include "window_rig.h"

#include <gtest/gtest.h>

namespace tessaro::test {
namespace {

struct Restart : ::testing::Test, WindowRig {};

TEST_F(Restart, TheUpdatedDeviceAndThePlaceComeBack)
{
    AddTessaro(u"ALPHA");
    AddTessaro(u"BRAVO");
    AddTessaro(u"CHARLIE");
    QRect placed;
    {
        auto& w = Open();
        w.ui.cbHid->setCurrentIndex(2);
        emit w.ui.cbHid->activated(2);
        w.ui.ButStart->click();
        ASSERT_EQ(w.LastUpdate().outcome, UpdateOutcome::Written);
        w.move(100, 120);
        placed = w.geometry();
        w.close();
        window.reset();
    }
    const auto ini = ReadIni();
    EXPECT_NE(ini.find("[CONFIG]\r\nDEVICE=CHARLIE\r\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("NormPos(1920x1080)="), std::string::npos) << ini;

    auto& again = Open();
    EXPECT_EQ(again.ui.cbHid->currentText(), "CHARLIE");
    EXPECT_EQ(again.geometry(), placed);
    EXPECT_EQ(placed.size(), QSize(349, 186));
}

} // namespace
} // namespace tessaro::test
