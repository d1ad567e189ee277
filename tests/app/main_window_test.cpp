#include "window_rig.h"

#include "app/app_title.h"

#include <QDir>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <cstring>

#include <sys/inotify.h>
#include <unistd.h>

namespace tessaro::test {
namespace {

// How often a file named `name` in the watched folder was put in place (each settings
// write renames a complete new file over the old one).
class ReplacementCounter {
public:
    // Non-blocking, so that Count() ends when no event is queued instead of waiting for the next
    // one.
    explicit ReplacementCounter(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        // A rename onto the name arrives as IN_MOVED_TO, a direct write as IN_CLOSE_WRITE, so
        // either way of replacing the file counts. Changes made before this call are not seen.
        if (fd_ >= 0)
            ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    }
    ~ReplacementCounter()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool Ok() const { return fd_ >= 0; }
    int Count(const char* name)
    {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0 && std::strcmp(event->name, name) == 0)
                    ++count_;
                // Records vary in length: `len` covers the name with its padding, so a 16-byte
                // header with a `len` of 32 moves `at` on by 48.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count_;
    }

private:
    int fd_;
    int count_ = 0;
};

struct MainWindow : ::testing::Test, WindowRig {};

TEST_F(MainWindow, FirstShownStateAndTheEmptyListAfterStartup)
{
    auto& w = Create();
    w.show();
    EXPECT_EQ(w.windowTitle(), "TESSARO - Update v1.3.0");
    EXPECT_EQ(ApplicationTitle(), w.windowTitle());
    EXPECT_EQ(w.ui.LabBiosVersion->text(), "v1.3");
    for (auto* l : {w.ui.LabSDBoot, w.ui.LabSDBios, w.ui.LabBiosInfo})
        EXPECT_EQ(l->text(), "---");
    EXPECT_EQ(w.ui.cbHid->count(), 0);
    EXPECT_EQ(Led(), kRed);
    EXPECT_FALSE(w.ui.ButStart->isEnabled());
    EXPECT_TRUE(w.ui.ButExit->isEnabled());
    EXPECT_EQ(Status(), "");
    EXPECT_EQ(w.ui.pBar->Position(), 50) << "half full until the first ClearInfo";
    EXPECT_EQ(w.ComHid, nullptr) << "the device link comes 100 ms after the show";
    EXPECT_EQ(w.ui.Timer1->interval(), 100);
    EXPECT_EQ(w.size(), QSize(349, 186));

    Open();
    EXPECT_EQ(w.ui.cbHid->count(), 0);
    EXPECT_EQ(w.ui.pBar->Position(), 0);
    EXPECT_EQ(Led(), kRed);
    EXPECT_FALSE(w.ui.ButStart->isEnabled());
    EXPECT_FALSE(w.ui.Timer1->isActive()) << "one shot";
    EXPECT_TRUE(errors.empty());
}

TEST_F(MainWindow, ClearInfoLeavesVersionLedAndExit)
{
    AddTessaro(u"DEV-1");
    auto& w = Open();
    ASSERT_EQ(Led(), kLime);
    // Disabled by hand first: a ClearInfo that enabled the button again would fail the check
    // below.
    w.ui.ButExit->setEnabled(false);
    w.ClearInfo();
    EXPECT_EQ(w.ui.LabBiosVersion->text(), "v1.3");
    EXPECT_EQ(Led(), kLime);
    EXPECT_FALSE(w.ui.ButExit->isEnabled());
    EXPECT_EQ(w.ui.LabSDBoot->text(), "---");
    EXPECT_FALSE(w.ui.ButStart->isEnabled());
    EXPECT_EQ(w.ui.pBar->Position(), 0);
}

TEST_F(MainWindow, InputReportsOfListedDevicesGoToTheDebugLog)
{
    auto model = AddTessaro(u"DEV-1");
    Open();
    PushInput(model, {0x01, 'A', 'B', 0x7E});
    ASSERT_TRUE(QTest::qWaitFor([this] { return debug.Lines().size() >= 4; }, 2000));
    const auto lines = debug.Lines();
    // Identification logs the image version first.
    EXPECT_EQ(lines[0], "1");
    EXPECT_EQ(lines[1], "3");
    EXPECT_EQ(lines[2], "Plain: 3");
    EXPECT_EQ(lines[3].substr(0, 15), "0000:  41 42 7E");
    EXPECT_FALSE(debug.isVisible());
}

TEST_F(MainWindow, DeveloperModeShowsTheLogAndCopiesTheTool)
{
    args = {"5316042"};
    ide.present = true;
    {
        std::ofstream(std::filesystem::path(dir.path().toStdString()) / "tessaro-update") << "binary";
    }
    const QString cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    QDir().mkdir("dist");
    Open();
    // The current directory belongs to the whole process, so it is put back before a failed ASSERT
    // can leave the test early.
    QDir::setCurrent(cwd);
    EXPECT_TRUE(debug.isVisible());
    ASSERT_FALSE(debug.Lines().empty());
    EXPECT_EQ(debug.Lines()[0], "tessaro-update130.exe");
    EXPECT_TRUE(QFile::exists(dir.path() + "/dist/tessaro-update130.exe"));
    debug.hide();
}

TEST_F(MainWindow, AnyOtherStartLooksNormal)
{
    // The developer argument with a zero in front: equal as a number but different as text, so it
    // must not count.
    args = {"05316042"};
    ide.present = true;
    Open();
    EXPECT_FALSE(debug.isVisible());
    EXPECT_TRUE(debug.Lines().empty());
}

TEST_F(MainWindow, ClosingByExitRunsTheCloseSequence)
{
    auto& w = Open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.isVisible(); }));
    EXPECT_EQ(ReadIni(), "") << "the first show leaves an empty file";
    ReplacementCounter writes(dir.path().toStdString());
    ASSERT_TRUE(writes.Ok());
    w.ui.ButExit->click();
    EXPECT_FALSE(w.isVisible());
    // Destroyed before the count is taken, so that a write made by the destructor would show up in
    // it.
    window.reset();
    EXPECT_EQ(writes.Count("Tessaro_Update.ini"), 1) << "placement and device in one write, none at destruction";
    const auto ini = ReadIni();
    EXPECT_EQ(ini.find("[Main]\r\nFormVersion=0\r\nShowCmd=1\r\n"), 0u) << ini;
    EXPECT_NE(ini.find("\r\n\r\n[CONFIG]\r\nDEVICE=\r\n\r\n"), std::string::npos) << ini;
}

TEST_F(MainWindow, LettersInASettingShowTheErrorAndTheWindowStillOpens)
{
    WriteIni("[Main]\r\nFormVersion=0\r\nFlags=abc\r\n");
    auto& w = Open();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], "'abc' is not a valid integer value.");
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(w.ui.LabBiosVersion->text(), "v1.3");
}

} // namespace
} // namespace tessaro::test
