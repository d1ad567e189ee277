#include "window_rig.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// NormPos holds the outer frame, as a Windows build writes it: its corner places the
// frame, the size stays the design's, and closing writes the frame this window has.
TEST_F(Restart, NormPosIsTheOuterFrame)
{
    WriteIni("[Main]\r\nPixelsPerInch=96\r\nNormPos=100,120,455,335\r\n");
    auto& w = Open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const QRect frame = w.frameGeometry();
    ASSERT_NE(frame, w.geometry()) << "the platform reports a frame";
    EXPECT_EQ(frame.topLeft(), QPoint(100, 120));
    EXPECT_EQ(w.size(), QSize(349, 186));
    w.close();
    const std::string normPos = "NormPos=100,120," + std::to_string(100 + frame.width()) + ',' +
                                std::to_string(120 + frame.height()) + "\r\n";
    EXPECT_NE(ReadIni().find(normPos), std::string::npos) << ReadIni();

    // What this build wrote places the window the same way again.
    window.reset();
    auto& again = Open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&again));
    EXPECT_EQ(again.frameGeometry(), frame);
}

TEST_F(Restart, TheSettingsFileNamedAtStartIsTheOneUsed)
{
    AddTessaro(u"ALPHA");
    settingsFile = std::filesystem::path(dir.path().toStdString()) / "config" / "tessaro-update" / "Tessaro_Update.ini";
    Open().close();
    window.reset();
    EXPECT_FALSE(std::filesystem::exists(IniPath()));
    std::ifstream in(settingsFile, std::ios::binary);
    const std::string ini{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_NE(ini.find("[CONFIG]\r\nDEVICE=\r\n"), std::string::npos) << ini;
}

// A FIFO in the settings file's place: the error box, then the window runs and closes
// as usual, and nothing is ever written into the FIFO. A reader is held open so that
// a write would go through rather than block.
TEST_F(Restart, FifoAsSettingsFileShowsTheErrorBoxAndNeverBlocks)
{
    AddTessaro(u"ALPHA");
    ASSERT_EQ(::mkfifo(IniPath().c_str(), 0600), 0);
    const int reader = ::open(IniPath().c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto& w = Open();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Cannot open file \"", 0), 0u) << errors[0];
    EXPECT_EQ(w.ui.cbHid->currentText(), "ALPHA");
    w.close();
    window.reset();
    char byte = 0;
    EXPECT_LE(::read(reader, &byte, 1), 0); // nothing arrived: end of file or EAGAIN
    ::close(reader);
    EXPECT_EQ(std::filesystem::status(IniPath()).type(), std::filesystem::file_type::fifo);
    EXPECT_EQ(errors.size(), 1u);
}

} // namespace
} // namespace tessaro::test
