// The per-device lock files, in folders of the test's own.
#include "update/device_lock.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include <sys/stat.h>

namespace tessaro {
namespace {

std::string Folder(const QTemporaryDir& d)
{
    return d.path().toStdString();
}

TEST(FileDeviceLocks, ASecondWriterOfTheSameDeviceIsRefusedUntilTheFirstLets)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Two lock sets stand for two processes: flock conflicts between open files,
    // within a process as across processes.
    FileDeviceLocks first({Folder(dir)}), second({Folder(dir)});

    DeviceLockResult held = first.TryLock("/dev/hidraw3", "TESSARO-7");
    ASSERT_TRUE(held.lock) << held.error;

    DeviceLockResult refused = second.TryLock("/dev/hidraw3", "TESSARO-7");
    EXPECT_FALSE(refused.lock);
    EXPECT_EQ(refused.error, "TESSARO-7 is in use by another update");
    EXPECT_TRUE(second.TryLock("/dev/hidraw3", "TESSARO-8").lock) << "another serial is another device";
    EXPECT_TRUE(second.TryLock("/dev/hidraw4", "TESSARO-7").lock) << "another node is another device";

    held.lock.reset();
    EXPECT_TRUE(second.TryLock("/dev/hidraw3", "TESSARO-7").lock);
}

TEST(FileDeviceLocks, EveryUserSharesOneFolderAndCanLockAFileMadeUnderATightUmask)
{
    const QByteArray saved = qgetenv("TESSARO_LOCK_DIR"), savedRuntime = qgetenv("XDG_RUNTIME_DIR");
    qunsetenv("TESSARO_LOCK_DIR");
    qputenv("XDG_RUNTIME_DIR", "/run/user/1000");
    const auto folders = FileDeviceLocks::DefaultFolders();
    // A window under the desktop user and a command line under sudo must find the same file.
    ASSERT_GE(folders.size(), 2u);
    EXPECT_EQ(folders[0], "/run/lock");
    EXPECT_EQ(folders[1], "/run/user/1000");
    qputenv("TESSARO_LOCK_DIR", "/somewhere/else");
    EXPECT_EQ(FileDeviceLocks::DefaultFolders(), std::vector<std::string>{"/somewhere/else"});
    qputenv("TESSARO_LOCK_DIR", saved);
    qputenv("XDG_RUNTIME_DIR", savedRuntime);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const mode_t old = ::umask(077);
    FileDeviceLocks locks({Folder(dir)});
    auto held = locks.TryLock("/dev/hidraw1", "TESSARO-1");
    ::umask(old);
    ASSERT_TRUE(held.lock) << held.error;
    struct stat st {};
    ASSERT_EQ(::stat((Folder(dir) + '/' + FileDeviceLocks::FileName("/dev/hidraw1", "TESSARO-1")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "other users open the lock file read-only to flock it";
}

TEST(FileDeviceLocks, DeviceTextNeverLeadsOutOfTheFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    FileDeviceLocks locks({Folder(dir)});
    const std::string serials[] = {"../../etc/passwd", "..", "a/b", "a_b", "", "\x1B[2J\r\n", std::string(600, 'x'),
                                   std::string("nul\0byte", 8)};
    std::vector<std::string> names;
    for (const auto& serial : serials) {
        const std::string name = FileDeviceLocks::FileName("/dev/hidraw0", serial);
        SCOPED_TRACE(name);
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_EQ(name.find(".."), std::string::npos);
        EXPECT_LE(name.size(), 255u);
        EXPECT_TRUE(locks.TryLock("/dev/hidraw0", serial).lock);
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "every device a name of its own";
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files).size(), qsizetype(std::size(serials)));
}

TEST(FileDeviceLocks, AFolderThatCannotHoldTheLockPassesToTheNext)
{
    QTemporaryDir good, target;
    ASSERT_TRUE(good.isValid() && target.isValid());
    const QString name = QString::fromStdString(FileDeviceLocks::FileName("/dev/hidraw1", "X"));
    const QString victim = target.filePath(QStringLiteral("victim"));
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep");
    }

    // Each makes `folder` unfit and returns the folder to offer, or nothing on failure.
    const struct {
        const char* what;
        std::function<QString(const QString& folder)> spoil;
    } cases[] = {
        {"missing folder", [](const QString& d) { return d + QStringLiteral("/missing"); }},
        {"FIFO under the name",
         [&](const QString& d) {
             return ::mkfifo(QDir(d).filePath(name).toLocal8Bit().constData(), 0600) == 0 ? d : QString();
         }},
        {"symbolic link under the name",
         [&](const QString& d) { return QFile::link(victim, QDir(d).filePath(name)) ? d : QString(); }},
        {"folder under the name", [&](const QString& d) { return QDir(d).mkdir(name) ? d : QString(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir bad;
        ASSERT_TRUE(bad.isValid());
        const QString badFolder = c.spoil(bad.path());
        ASSERT_FALSE(badFolder.isEmpty());

        FileDeviceLocks locks({badFolder.toStdString(), Folder(good)});
        DeviceLockResult r = locks.TryLock("/dev/hidraw1", "X");
        ASSERT_TRUE(r.lock) << r.error;
        EXPECT_TRUE(QFile::exists(good.filePath(name)));
        r.lock.reset();

        FileDeviceLocks nowhere({badFolder.toStdString()});
        const DeviceLockResult none = nowhere.TryLock("/dev/hidraw1", "X");
        EXPECT_FALSE(none.lock);
        EXPECT_NE(none.error.find("cannot lock X"), std::string::npos) << none.error;
    }
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "keep");
}

} // namespace
} // namespace tessaro
