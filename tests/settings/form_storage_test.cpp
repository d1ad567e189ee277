/*
 * Runs the settings file through simulated program runs and compares the window state and the
 * file's exact bytes with what is expected. A run is Start, Show and Close: Start builds an ini
 * file, a hidden window and a placement storage over them, Show restores the placement and reads
 * the device, Close stores both and tears the objects down. Runs within a test share the file on
 * disk, the fake screen and the list of reported errors, so one run can check what the previous
 * one left. The tests cover the stored format, which rectangles and show commands are accepted,
 * and how faulty or read-only files are treated.
 */
#include "app/settings/form_storage.h"
#include "app/settings/ini_file.h"
#include "settings_test_util.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>

#include <memory>

namespace tessaro {
namespace {

using test::ReadBytes;
using test::WriteBytes;
namespace fs = std::filesystem;

// Stands in for the real screen so that expected values don't depend on the machine. The desktop
// size gives the suffix in keys such as NormPos(1920x1080); a test changes a field before Start to
// get another screen.
struct FakeScreen : PlacementScreen {
    QSize desktop{1920, 1080};
    int ppi = 96;
    std::vector<QRect> monitors{QRect(0, 0, 1920, 1080)};

    QSize DesktopSize() const override { return desktop; }
    int PixelsPerInch() const override { return ppi; }
    std::vector<QRect> Monitors() const override { return monitors; }
};

const QRect kSystemRect(50, 60, 349, 186); // where the system would put the window

// One run of the tool as far as the settings file goes, on a hidden offscreen window.
class PlacementTest : public ::testing::Test {
protected:
    // With null the file stays as the previous run left it, or absent on a first run; an empty
    // string would write an empty file. The errors list is not cleared here, so messages add up
    // over the runs of one test.
    void Start(const char* content = nullptr)
    {
        End(); // the previous run writes its memory copy when its storage goes
        if (content != nullptr)
            WriteBytes(path, content);
        ini = std::make_unique<IniFile>();
        ini->SetErrorHook([this](const std::string& message) { errors.push_back(message); });
        ini->SetFileName(path);
        window = std::make_unique<QWidget>();
        // Set before Restore, so a test that finds this rectangle afterwards knows that no stored
        // position was applied.
        window->setGeometry(kSystemRect);
        storage = std::make_unique<FormPlacementStorage>(*window, *ini, screen);
    }

    // Window shown: placement restored, then the show handler reads the remembered device.
    std::string Show()
    {
        storage->Restore();
        ini->SetDefaultSection("CONFIG");
        // The file has DEVICE and Close writes DEVICE; reading it as Device works because key
        // names match regardless of case.
        return ini->ReadString("Device", "");
    }

    // Window closed: placement stored, then the close handler writes the device.
    void Close(const std::string& device)
    {
        storage->Store();
        ini->SetDefaultSection("CONFIG");
        ini->WriteString("DEVICE", device);
        End();
    }

    // The storage goes first because its destructor still writes, so the window and ini file must
    // be alive then. Calling this twice, as Close followed by Start does, is harmless: resetting
    // an empty pointer does nothing.
    void End()
    {
        storage.reset();
        window.reset();
        ini.reset();
    }

    QTemporaryDir dir; // declared first: outlives the storage, which writes once more when destroyed
    fs::path path = fs::path(dir.path().toStdString()) / "Tessaro_Update.ini";
    FakeScreen screen;
    // Declared before ini, so it outlives the hook that appends to it.
    std::vector<std::string> errors;
    // Members are destroyed in reverse order, which gives storage, window, ini as in End when a
    // test finishes without Close.
    std::unique_ptr<IniFile> ini;
    std::unique_ptr<QWidget> window;
    std::unique_ptr<FormPlacementStorage> storage;
};

TEST_F(PlacementTest, FirstRunCreatesAnEmptyFileAtShowAndBothSectionsAtClose)
{
    Start();
    EXPECT_EQ(Show(), "");
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(ReadBytes(path), "");
    window->setGeometry(100, 120, 355, 215);
    Close("");
    // Positions are stored as left, top, right, bottom, the last two being left + width and top +
    // height: 100 + 355 = 455 and 120 + 215 = 335. Each position is written once with the desktop
    // size in its key and once without.
    EXPECT_EQ(ReadBytes(path), "[Main]\r\n"
                               "FormVersion=0\r\n"
                               "ShowCmd=1\r\n"
                               "Flags=0\r\n"
                               "PixelsPerInch=96\r\n"
                               "MinMaxPos(1920x1080)=-1,-1,-1,-1\r\n"
                               "MinMaxPos=-1,-1,-1,-1\r\n"
                               "NormPos(1920x1080)=100,120,455,335\r\n"
                               "NormPos=100,120,455,335\r\n"
                               "\r\n"
                               "[CONFIG]\r\n"
                               "DEVICE=\r\n"
                               "\r\n");
    EXPECT_TRUE(errors.empty());
}

TEST_F(PlacementTest, StoredRectangleAndDeviceComeBackAndCommentsGoAtShow)
{
    // Showing the window is enough to rewrite the file: the comment and the stray line go, and
    // blanks around the key and value are trimmed while the one inside "SN 42" stays.
    Start("; written by hand\r\nstray\r\n[Main]\r\nShowCmd=1\r\nPixelsPerInch=96\r\nNormPos=100,120,455,335\r\n"
          "\r\n[CONFIG]\r\n  DEVICE =  SN 42  \r\n");
    EXPECT_EQ(Show(), "SN 42");
    EXPECT_EQ(window->geometry(), QRect(100, 120, 355, 215));
    EXPECT_EQ(window->windowState(), Qt::WindowNoState);
    EXPECT_EQ(ReadBytes(path), "[Main]\r\nShowCmd=1\r\nPixelsPerInch=96\r\nNormPos=100,120,455,335\r\n\r\n"
                               "[CONFIG]\r\nDEVICE=SN 42\r\n\r\n");
}

TEST_F(PlacementTest, NewKeysAreAppendedAndExistingOnesReplacedInPlace)
{
    Start("[CONFIG]\r\nDEVICE=A\r\n[Main]\r\nNormPos=1,2,3,4\r\nFormVersion=7\r\n");
    Show();
    window->setGeometry(10, 20, 30, 40);
    Close("B");
    // Sections and existing keys keep their places, so NormPos stays ahead of FormVersion; missing
    // keys follow in the order they are stored.
    EXPECT_EQ(ReadBytes(path), "[CONFIG]\r\nDEVICE=B\r\n\r\n"
                               "[Main]\r\nNormPos=10,20,40,60\r\nFormVersion=0\r\nShowCmd=1\r\nFlags=0\r\n"
                               "PixelsPerInch=96\r\nMinMaxPos(1920x1080)=-1,-1,-1,-1\r\nMinMaxPos=-1,-1,-1,-1\r\n"
                               "NormPos(1920x1080)=10,20,40,60\r\n\r\n");
}

TEST_F(PlacementTest, RectangleIsAppliedOnlyWhenUsable)
{
    struct Case {
        const char* name;
        const char* main;
        QRect expected;
    };
    const QRect moved(100, 120, 355, 215);
    // In the invalid numbers case, x becomes the current top, 60, and the missing fourth number
    // becomes 186, the current height, not the current bottom edge 246; the height is then 186 -
    // 60 = 126. The last two cases have edges whose difference does not fit in an int.
    const Case cases[] = {
        {"suffixed key of this desktop wins",
         "NormPos=1,1,11,11\r\nNormPos(1920x1080)=100,120,455,335\r\nNormPos(800x600)=5,5,9,9", moved},
        {"plain key for another desktop", "NormPos(800x600)=5,5,9,9\r\nNormPos=100,120,455,335", moved},
        {"blanks separate too", "NormPos=100 120  455, 335", moved},
        {"other density", "PixelsPerInch=120\r\nNormPos=100,120,455,335", kSystemRect},
        {"version below 0", "FormVersion=-1\r\nNormPos=100,120,455,335", kSystemRect},
        {"empty flags read as 0", "Flags=\r\nNormPos=100,120,455,335", moved},
        {"bottom right off every monitor", "NormPos=3100,100,3300,300", kSystemRect},
        {"top left off every monitor", "NormPos=-10,100,200,300", kSystemRect},
        {"right not right of left", "NormPos=300,100,300,300", kSystemRect},
        {"spans two monitors", "NormPos=1800,100,2000,300", QRect(1800, 100, 200, 200)},
        {"invalid numbers take the current ones", "NormPos=100,x,455", QRect(100, 60, 355, 126)},
        {"bottom at the end of the int range", "NormPos=10,10,300,-2147483648", kSystemRect},
        {"edges at both ends of the int range", "NormPos=-2147483648,10,2147483647,2147483647", kSystemRect},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Side by side the monitors cover x from 0 to 3199. A rectangle needs its top left and
        // bottom right corners on some monitor, not the same one: 1800 to 2000 passes, 3300 and
        // -10 fail.
        screen.monitors = {QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
        // The temporary string lives until Start returns, and Start has written it to the file by
        // then.
        Start((std::string("[Main]\r\n") + c.main + "\r\n").c_str());
        Show();
        EXPECT_EQ(window->geometry(), c.expected);
        EXPECT_EQ(window->windowState(), Qt::WindowNoState);
        EXPECT_TRUE(errors.empty());
    }
}

TEST_F(PlacementTest, ShowCommandChoosesTheWindowState)
{
    struct Case {
        const char* main;
        Qt::WindowState expected;
    };
    // Commands 0 and 4 maximise when there is no usable position data; in the case with 4, the
    // density of 72 against the screen's 96 rules the data out. An absent ShowCmd is not read as
    // 0: the empty section gives a normal window.
    const Case cases[] = {
        {"ShowCmd=1", Qt::WindowNoState},
        {"ShowCmd=5", Qt::WindowNoState},
        {"ShowCmd=9", Qt::WindowNoState},
        {"ShowCmd=3", Qt::WindowMaximized},
        {"ShowCmd=0", Qt::WindowMaximized},
        {"ShowCmd=0\r\nNormPos=100,120,455,335", Qt::WindowNoState},
        {"ShowCmd=4\r\nNormPos=100,120,455,335\r\nPixelsPerInch=72", Qt::WindowMaximized},
        // The suffixed key exists but is empty: no data, although the plain one has some.
        {"ShowCmd=0\r\nMinMaxPos(1920x1080)=\r\nMinMaxPos=1,2,3,4", Qt::WindowMaximized},
        {"ShowCmd=0\r\nMinMaxPos=1,2,3,4", Qt::WindowNoState},
        {"", Qt::WindowNoState},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.main);
        Start((std::string("[Main]\r\n") + c.main + "\r\n").c_str());
        Show();
        EXPECT_EQ(window->windowState(), c.expected);
    }
}

// The main window has one size: no show command makes it maximised, and it closes
// with the normal state stored.
TEST_F(PlacementTest, FixedSizeWindowIsNeverRestoredMaximised)
{
    for (const char* main : {"ShowCmd=3\r\nNormPos=100,120,449,306", "ShowCmd=3", "ShowCmd=0", "ShowCmd=1"}) {
        SCOPED_TRACE(main);
        Start((std::string("[Main]\r\n") + main + "\r\n").c_str());
        // Must come before Show, as the restore has to see that the window can't be resized.
        // Without it, ShowCmd=3 and a bare ShowCmd=0 would maximise, as the table in the test
        // above shows.
        window->setFixedSize(349, 186);
        Show();
        EXPECT_EQ(window->windowState(), Qt::WindowNoState);
        EXPECT_EQ(window->size(), QSize(349, 186));
        Close("");
        EXPECT_NE(ReadBytes(path).find("ShowCmd=1\r\n"), std::string::npos) << ReadBytes(path);
    }
}

TEST_F(PlacementTest, MinimisedStartShowsTheWindowNormalThenMinimisesIt)
{
    for (const char* showCmd : {"2", "6", "7"}) {
        SCOPED_TRACE(showCmd);
        Start((std::string("[Main]\r\nShowCmd=") + showCmd + "\r\n").c_str());
        Show();
        EXPECT_EQ(window->windowState(), Qt::WindowNoState);
        // Minimising is left to a posted event, so the state is still normal right after Show and
        // changes when the queue is delivered here.
        QCoreApplication::sendPostedEvents();
        EXPECT_TRUE(window->isMinimized());
        Close("");
        // Whichever of 2, 6 or 7 was read, a minimised window is stored as 2.
        EXPECT_NE(ReadBytes(path).find("ShowCmd=2\r\n"), std::string::npos);
    }
}

TEST_F(PlacementTest, VersionBelowZeroIsStoredAgainAtClose)
{
    Start("[Main]\r\nFormVersion=-1\r\nShowCmd=3\r\n");
    Show();
    EXPECT_EQ(window->geometry(), kSystemRect);
    Close("X");
    // ShowCmd=3 was not applied, so the window closes normal and 1 replaces it. Searching
    // backwards from position 0 tests that the text starts with this.
    EXPECT_EQ(ReadBytes(path).rfind("[Main]\r\nFormVersion=0\r\nShowCmd=1\r\nFlags=0\r\n", 0), 0u);
}

TEST_F(PlacementTest, LettersInAValueStopRestoringAtEveryStart)
{
    // Flags is faulty while the show command and rectangle are good, which shows that one bad
    // number stops the whole restore rather than just its own key.
    const std::string main = "[Main]\r\nFormVersion=0\r\nFlags=abc\r\nShowCmd=3\r\nNormPos=100,120,455,335\r\n\r\n";
    Start(main.c_str());
    EXPECT_EQ(Show(), "");
    EXPECT_EQ(errors, std::vector<std::string>{"'abc' is not a valid integer value."});
    EXPECT_FALSE(storage->Restored());
    EXPECT_EQ(window->geometry(), kSystemRect);
    EXPECT_EQ(window->windowState(), Qt::WindowNoState);
    Close("D");
    EXPECT_EQ(ReadBytes(path), main + "[CONFIG]\r\nDEVICE=D\r\n\r\n"); // only FormVersion written, unchanged

    errors.clear();
    // Starts on the file as Close left it: Flags=abc is still there, so the same error comes
    // again. The list was cleared first because it carries over between runs.
    Start();
    Show();
    EXPECT_EQ(errors, std::vector<std::string>{"'abc' is not a valid integer value."});
}

TEST_F(PlacementTest, FaultyVersionIsOverwrittenAtClose)
{
    Start("[Main]\r\nFormVersion=x1\r\nShowCmd=1\r\n");
    Show();
    EXPECT_EQ(errors, std::vector<std::string>{"'x1' is not a valid integer value."});
    Close("");
    // After a failed restore FormVersion alone is written to this section. Here that is the faulty
    // key itself, so the fault doesn't survive the close, unlike a faulty Flags.
    EXPECT_EQ(ReadBytes(path), "[Main]\r\nFormVersion=0\r\nShowCmd=1\r\n\r\n[CONFIG]\r\nDEVICE=\r\n\r\n");
}

TEST_F(PlacementTest, FaultyDensityCountsOnlyWithPositionData)
{
    Start("[Main]\r\nPixelsPerInch=z\r\n");
    Show();
    EXPECT_TRUE(errors.empty());
    // With position data present the density has to be compared, so its value is now parsed and
    // reported.
    Start("[Main]\r\nPixelsPerInch=z\r\nMinMaxPos=1,2,3,4\r\n");
    Show();
    EXPECT_EQ(errors, std::vector<std::string>{"'z' is not a valid integer value."});
}

TEST_F(PlacementTest, MaximisedWindowStoresItsNormalRectangle)
{
    Start("[Main]\r\nShowCmd=3\r\nNormPos=100,120,455,335\r\n");
    Show();
    ASSERT_EQ(window->windowState(), Qt::WindowMaximized);
    Close("");
    const std::string text = ReadBytes(path);
    EXPECT_NE(text.find("ShowCmd=3\r\n"), std::string::npos) << text;
    // The plain key is matched, since the suffixed one has a parenthesis after NormPos. The stored
    // rectangle is the one to return to, not the maximised size.
    EXPECT_NE(text.find("NormPos=100,120,455,335\r\n"), std::string::npos) << text;
}

TEST_F(PlacementTest, ReadOnlyFileIsLeftUntouched)
{
    const char* content = "; by hand\r\n[Main]\r\nFlags=q\r\n[CONFIG]\r\nDEVICE=A\r\n";
    WriteBytes(path, content);
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // No content is passed, since Start would otherwise try to write the file just made read-only.
    // Even the clean-up at show must not happen, so the hand-written comment has to survive, while
    // the device can still be read.
    Start();
    EXPECT_EQ(Show(), "A");
    Close("B");
    EXPECT_EQ(ReadBytes(path), content);
}

} // namespace
} // namespace tessaro
