// START UPDATE while another program identifies the same unit in a loop: the
// window waits each of its brief holds out, and every write completes.
#include "window_rig.h"

#include "common/clock.h"
#include "update/device_lock_posix.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

namespace tessaro::test {
namespace {

struct WindowLockWait : ::testing::Test, WindowRig {
    QTemporaryDir locks;
};

TEST_F(WindowLockWait, IdentificationsLoopingInAnotherProcessNeverFailStartUpdate)
{
    ASSERT_TRUE(locks.isValid());
    // The window's locks meet the other program's where the demo units' locks are:
    // this folder, unless the locks were made before this test.
    qputenv("TESSARO_LOCK_DIR", locks.path().toLocal8Bit());
    const auto* system = dynamic_cast<NodeDeviceLocks*>(&SystemDeviceLocks());
    ASSERT_NE(system, nullptr);

    // The demo's first unit: the same lock as the one the other program takes.
    auto model = AddTessaro(u"TESSARO-DEMO-0001");
    windowClock = &RealClock(); // the other program's holds take real time

    const QString running = QDir(locks.path()).filePath(QStringLiteral("glancing"));
    const QString glances = QDir(locks.path()).filePath(QStringLiteral("glances.txt"));
    ASSERT_TRUE(QFile(running).open(QIODevice::WriteOnly));
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TESSARO_LOCK_DIR"), QString::fromStdString(system->Folder()));
    env.remove(QStringLiteral("TESSARO_DEMO_STATE"));
    env.remove(QStringLiteral("TESSARO_DEMO_FAULT"));
    QProcess loop;
    loop.setProcessEnvironment(env);
    loop.start(
        QStringLiteral("sh"),
        {QStringLiteral("-c"),
         QStringLiteral("while [ -e \"$1\" ]; do \"$0\" --demo list --identify >>\"$2\" 2>/dev/null; sleep 0.05; done"),
         QStringLiteral(TESSARO_TEST_CLI), running, glances});
    ASSERT_TRUE(loop.waitForStarted());

    // The other program's lock file is there while it holds the unit.
    const std::string held = system->Folder() + '/' + NodeDeviceLocks::FileName("sim:1", "TESSARO-DEMO-0001");
    const auto holding = [&] { return QFileInfo::exists(QString::fromStdString(held)); };

    auto& w = Open();
    ctrl = true; // every click writes
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        const int before = model->blocksWritten;
        ASSERT_TRUE(QTest::qWaitFor(holding, 5000)) << "the other program never held the unit";
        w.ui.ButStart->click(); // while the other program identifies the unit
        EXPECT_EQ(w.LastUpdate().outcome, UpdateOutcome::Written) << Status().toStdString();
        EXPECT_EQ(Status(), "Bios is up to date");
        EXPECT_EQ(model->blocksWritten - before, 39);
        EXPECT_TRUE(FlashIsWritten(*model));
        EXPECT_EQ(beeps, 0);
    }

    QFile::remove(running);
    EXPECT_TRUE(loop.waitForFinished(10000));
    QFile log(glances);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_GE(QString::fromUtf8(log.readAll()).count(QStringLiteral("TESSARO-DEMO-0002")), 3)
        << "the other program identified all along";
}

} // namespace
} // namespace tessaro::test
