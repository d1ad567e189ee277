#include "sim/demo_devices.h"

#include "device/com_hid.h"
#include "support/fake_clock.h"
#include "support/recording_view.h"
#include "support/sim_rig.h"
#include "update/bios_updater.h"
#include "update/image_resource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaro::sim {
using test::QueryEntry;
using test::UpdateEntry;
namespace {

class DemoDevicesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto loaded = LoadEmbeddedImage();
        ASSERT_TRUE(loaded);
        image = std::move(*loaded.image);
        ASSERT_TRUE(dir.isValid());
        options.stateDir = dir.path().toStdString();
    }

    // One program run: the demo devices as the state folder leaves them, listed.
    struct Run {
        DemoSetup setup;
        test::FakeClock clock;
        test::RecordingView view;
        // Members are destroyed in reverse order: the updater, which holds a plain pointer to the
        // link, goes first, then the link, and last the view, clock and backend that they were
        // built on.
        std::unique_ptr<TComHid> link;
        std::unique_ptr<BiosUpdater> updater;
    };
    std::unique_ptr<Run> Start()
    {
        auto run = std::make_unique<Run>();
        run->setup = CreateDemoDevices(image, options);
        run->link = std::make_unique<TComHid>(run->setup.backend, run->clock, nullptr);
        test::Pump();
        run->updater = std::make_unique<BiosUpdater>(image, run->clock, nullptr);
        run->updater->SetLink(run->link.get());
        return run;
    }

    // The state file of the first listed device, the one that starts out with an old Bios.
    QString StateFile() const { return QDir(dir.path()).filePath(QStringLiteral("TESSARO-DEMO-0001.flash")); }

    LoadedImage image;
    QTemporaryDir dir;
    DemoOptions options;
};

TEST_F(DemoDevicesTest, OffersAnOldAndACurrentTessaroButNotTheKeyboard)
{
    auto run = Start();
    EXPECT_TRUE(run->setup.warnings.empty());
    EXPECT_EQ(run->setup.backend->Scan().size(), 3u);
    ASSERT_EQ(run->link->Devices.size(), 2u);
    EXPECT_EQ(run->link->Devices[0].text, kDemoSerialOld);
    EXPECT_EQ(run->link->Devices[1].text, kDemoSerialCurrent);

    LastIdentification found;
    ASSERT_TRUE(QueryEntry(*run->updater, run->view, 0, &found));
    EXPECT_FALSE(found.last.upToDate);
    ASSERT_TRUE(QueryEntry(*run->updater, run->view, 1, &found));
    EXPECT_TRUE(found.last.upToDate);
    EXPECT_EQ(run->view.status, "Bios is up to date");
}

TEST_F(DemoDevicesTest, KeepsOnlyAFinishedWriteForTheNextRun)
{
    {
        auto run = Start();
        // Ctrl-C after a few blocks
        const UpdateResult r = UpdateEntry(*run->updater, run->view, 0, [&] { return run->view.pumps > 4; });
        ASSERT_EQ(r.outcome, UpdateOutcome::Stopped);
        ASSERT_GT(r.blocksWritten, 0);
    }
    EXPECT_FALSE(QFile::exists(StateFile()));
    {
        auto run = Start();
        EXPECT_EQ(UpdateEntry(*run->updater, run->view, 0).outcome, UpdateOutcome::Written);
    }
    EXPECT_TRUE(QFile::exists(StateFile()));
    auto run = Start();
    EXPECT_TRUE(run->setup.warnings.empty());
    LastIdentification found;
    ASSERT_TRUE(QueryEntry(*run->updater, run->view, 0, &found));
    EXPECT_TRUE(found.last.upToDate);
}

TEST_F(DemoDevicesTest, UnusableStateAndUnknownFaultAreReportedAndDefaultsUsed)
{
    QFile file(StateFile());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(0x20000, '\0')); // more than the device's flash above its boot loader
    file.close();
    options.fault = "melt-down";

    auto run = Start();
    const auto& w = run->setup.warnings;
    ASSERT_EQ(w.size(), 2u);
    const auto mentions = [&](const char* text) {
        return std::any_of(w.begin(), w.end(), [&](const std::string& s) { return s.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(mentions("TESSARO-DEMO-0001.flash"));
    EXPECT_TRUE(mentions("melt-down"));
    LastIdentification found;
    ASSERT_TRUE(QueryEntry(*run->updater, run->view, 0, &found));
    EXPECT_FALSE(found.last.upToDate);
    EXPECT_EQ(QFileInfo(StateFile()).size(), 0x20000); // left as it was
}

// A FIFO in a state file's place is reported like an unreadable file. The devices are
// made on another thread, so a version that waits for a writer fails here instead of
// hanging: the test then opens the FIFO itself to let it go.
TEST_F(DemoDevicesTest, FifoAsStateFileIsReportedWithoutWaiting)
{
    const QByteArray fifo = QFile::encodeName(StateFile());
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    // std::launch::async forces a real thread. A deferred task would not start until it was waited
    // for, and wait_for would never report it as ready.
    auto made = std::async(std::launch::async, [&] { return CreateDemoDevices(image, options); });
    if (made.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Opening a FIFO for writing lets a reader blocked in its own open continue, and closing
        // it again gives that reader end of file, so the wait below can finish.
        const int writer = ::open(fifo.constData(), O_WRONLY);
        ::close(writer);
        made.wait();
        FAIL() << "reading the demo state waited on the FIFO";
    }
    const DemoSetup setup = made.get();
    ASSERT_EQ(setup.warnings.size(), 1u);
    EXPECT_NE(setup.warnings[0].find("TESSARO-DEMO-0001.flash"), std::string::npos) << setup.warnings[0];
    EXPECT_NE(setup.warnings[0].find("not a regular file"), std::string::npos) << setup.warnings[0];
}

// A state that cannot be saved (a folder in the file's place) is told on standard
// error; the update itself is not failed for it, and the folder is left alone.
TEST_F(DemoDevicesTest, AStateThatCannotBeSavedIsToldAndTheWriteStands)
{
    ASSERT_TRUE(QDir().mkpath(StateFile()));
    auto run = Start();
    ASSERT_EQ(run->setup.warnings.size(), 1u);
    EXPECT_NE(run->setup.warnings[0].find("not a regular file"), std::string::npos) << run->setup.warnings[0];
    ::testing::internal::CaptureStderr();
    const UpdateOutcome outcome = UpdateEntry(*run->updater, run->view, 0).outcome;
    const std::string told = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(outcome, UpdateOutcome::Written);
    EXPECT_NE(told.find("cannot save demo state " + StateFile().toStdString() + ": "), std::string::npos) << told;
    EXPECT_TRUE(QFileInfo(StateFile()).isDir());
}

} // namespace
} // namespace tessaro::sim
