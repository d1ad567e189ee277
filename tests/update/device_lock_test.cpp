// Device locks: on a device's node, or on a lock file for a device without one, in
// this process and across processes of two users; the short wait for another holder.
#include "update/device_lock_posix.h"

#include "support/fake_clock.h"
#include "support/spawn_status.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <set>

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this pointer to its environment. Probe reads it to
// build a child's environment, leaving out the variables that steer the choice of lock folder.
extern char** environ;

namespace tessaro {
namespace {

std::string Folder(const QTemporaryDir& d)
{
    return d.path().toStdString();
}

// Returns the new FIFO's path, or an empty string when either call fails, so a caller has to test
// the result before using it.
std::string MakeFifo(const QTemporaryDir& d, const char* name)
{
    const std::string path = Folder(d) + '/' + name;
    // mkfifo's mode is cut by the umask (0666 under 022 becomes 0644), so chmod sets the full mode
    // afterwards.
    return ::mkfifo(path.c_str(), 0666) == 0 && ::chmod(path.c_str(), 0666) == 0 ? path : std::string();
}

// A pseudo-terminal's slave: a real character device node of this process's own,
// made without privileges, for as long as the object lives.
class PseudoTerminal {
public:
    // The slave's name is asked for only once the master is open, granted and unlocked. A failure
    // at any step leaves path_ empty instead of throwing, which is why the tests assert on Path()
    // before they use it.
    PseudoTerminal()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0)
            if (const char* name = ::ptsname(master_))
                path_ = name;
    }
    // The master stays open until here because the slave's node lasts only as long as its master
    // does. A test must therefore keep this object alive while it uses the path.
    ~PseudoTerminal()
    {
        if (master_ >= 0)
            ::close(master_);
    }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another file.
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;
    const std::string& Path() const { return path_; }

private:
    // -1 means no descriptor, which is also what posix_openpt returns on failure, so the
    // destructor needs one test for both.
    int master_ = -1;
    std::string path_; // empty: the machine gave none
};

// Names of everything in a folder, as a set so that two listings compare whatever their order. A
// folder that does not exist gives an empty set too, just like an empty one.
std::set<std::string> Entries(const std::string& folder)
{
    // AllEntries alone passes over dot files and, without System, FIFOs and dangling links. Both
    // flags are needed for an empty result to mean that nothing was left behind.
    const QStringList list = QDir(QString::fromStdString(folder))
                                 .entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot);
    std::set<std::string> names;
    for (const QString& n : list)
        names.insert(n.toStdString());
    return names;
}

// Takes, refuses and releases a lock on each kind of node between two lock sets that share neither
// a file folder nor, in one try, the serial. Only the node can make them conflict.
TEST(NodeDeviceLocks, TheNodeIsTheLockWhateverTheSerialAndTheFolder)
{
    QTemporaryDir nodes, filesA, filesB;
    ASSERT_TRUE(nodes.isValid() && filesA.isValid() && filesB.isValid());
    const PseudoTerminal terminal;
    std::vector<std::pair<const char*, std::string>> kinds{{"pseudo-terminal", terminal.Path()}};
    // A node made as hidraw's are, where the machine lets us make one.
    const std::string chr = Folder(nodes) + "/hidraw1";
    // Making a character device takes privileges that an ordinary user lacks. Failure here only
    // drops the second kind; the pseudo-terminal still runs.
    if (::mknod(chr.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
        kinds.emplace_back("character device", chr);
    else
        std::fprintf(stderr, "no character device node here (mknod: %s); a pseudo-terminal only\n",
                     std::strerror(errno));

    for (const auto& [what, node] : kinds) {
        SCOPED_TRACE(what);
        // Path() is empty when the machine gave no pseudo-terminal. The test then ends here rather
        // than try to lock an empty path.
        ASSERT_FALSE(node.empty());
        // Two lock sets with different file folders stand for two processes in
        // different environments: flock conflicts between open files, within a
        // process as across processes.
        NodeDeviceLocks first(Folder(filesA)), second(Folder(filesB));
        DeviceLockResult held = first.TryLock(node, "TESSARO-7");
        ASSERT_TRUE(held.lock) << held.error;

        const DeviceLockResult refused = second.TryLock(node, "TESSARO-7");
        EXPECT_FALSE(refused.lock);
        EXPECT_EQ(refused.error, "TESSARO-7 is in use by another program");
        EXPECT_TRUE(refused.held);
        // The holder took its lock with TryLock and never called MarkUpdate, so the refusal may
        // not speak of an update.
        EXPECT_FALSE(refused.heldByUpdate);
        EXPECT_FALSE(second.TryLock(node, "OTHER SERIAL").lock) << "a unit is its node, not its serial text";

        // Dropping the lock object is the release. The lock taken on the next line lives in a
        // temporary and goes at the end of that statement, so nothing is held when the next kind
        // begins.
        held.lock.reset();
        EXPECT_TRUE(second.TryLock(node, "TESSARO-7").lock);
    }
    EXPECT_TRUE(Entries(Folder(filesA)).empty() && Entries(Folder(filesB)).empty()) << "a node lock makes no files";
}

// Tries a link to a real node, a plain file, a folder, a FIFO and a name that does not exist. Each
// must be refused as the system's or the path's fault, not as a unit in use.
TEST(NodeDeviceLocks, APathThatIsNotADeviceNodeIsRefusedNamingIt)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const PseudoTerminal terminal;
    const std::string& node = terminal.Path();
    ASSERT_FALSE(node.empty());
    const std::string base = Folder(dir) + '/';
    // The link leads to a node that could be locked, so only a check of the path itself, without
    // following it, can refuse this case.
    ASSERT_TRUE(QFile::link(QString::fromStdString(node), QString::fromStdString(base + "link")));
    ASSERT_FALSE(MakeFifo(dir, "fifo").empty());
    {
        QFile f(QString::fromStdString(base + "plain"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir().mkdir(QString::fromStdString(base + "folder")));

    const struct {
        const char* name;
        const char* says;
    } cases[] = {
        {"link", "is a symbolic link"},
        {"plain", "is a regular file, not a device node"},
        {"folder", "is a folder, not a device node"},
        {"fifo", "is a FIFO, not a device node"},
        {"missing", "No such file or directory"},
    };
    NodeDeviceLocks locks(Folder(dir));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DeviceLockResult r = locks.TryLock(base + c.name, "X");
        EXPECT_FALSE(r.lock);
        // rfind with position 0 can match only at the very start, so a result of 0 means the error
        // begins with this text. The reason, looked for below, may stand anywhere after it.
        EXPECT_EQ(r.error.rfind("cannot lock X: " + base + c.name, 0), 0u) << r.error;
        // The held flag separates a busy unit, which is worth waiting for, from a refusal that
        // waiting cannot change. DeviceLockWait below relies on that difference.
        EXPECT_FALSE(r.held) << "nobody holds it: the system refused";
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
    }
    // Nothing was locked through the link.
    EXPECT_TRUE(locks.TryLock(node, "X").lock);
}

// Follows one lock file through its life: made with the lock, seen by a second lock set, removed
// at release, and taken over when an earlier holder left it behind.
TEST(NodeDeviceLocks, ADeviceWithoutANodeHasALockFileThatGoesWithTheLock)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // Both sets use the same folder here, since the file is what they contend for. With different
    // folders they would not see each other.
    NodeDeviceLocks first(Folder(dir)), second(Folder(dir));
    DeviceLockResult held = first.TryLock("sim:1", "TESSARO-DEMO-0001");
    ASSERT_TRUE(held.lock) << held.error;
    struct stat st {};
    const std::string file = Folder(dir) + '/' + NodeDeviceLocks::FileName("sim:1", "TESSARO-DEMO-0001");
    // lstat does not follow a link, so a symbolic link to a regular file could not pass the
    // S_ISREG check.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(second.TryLock("sim:1", "TESSARO-DEMO-0001").error, "TESSARO-DEMO-0001 is in use by another program");
    // This lock is a temporary and is gone at the end of the statement, along with its file.
    // Otherwise the check for an empty folder below would find it.
    EXPECT_TRUE(second.TryLock("sim:2", "TESSARO-DEMO-0001").lock) << "another device";

    held.lock.reset();
    EXPECT_TRUE(Entries(Folder(dir)).empty()) << "lock files do not pile up";
    held = second.TryLock("sim:1", "TESSARO-DEMO-0001");
    EXPECT_TRUE(held.lock) << held.error;

    // A file of ours left by a holder that was killed is taken over, and goes.
    held.lock.reset();
    {
        // Opening for writing creates the file and the end of the block closes it. What remains is
        // the file without any lock on it, as after a holder's death.
        QFile stale(QString::fromStdString(file));
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    held = first.TryLock("sim:1", "TESSARO-DEMO-0001");
    EXPECT_TRUE(held.lock) << held.error;
    held.lock.reset();
    EXPECT_TRUE(Entries(Folder(dir)).empty());
}

// For each case a fresh folder gets something other than an ordinary lock file of ours under the
// exact name the lock would use. The lock has to be refused with the reason, and both the planted
// thing and the file it may lead to must stay as they were.
TEST(NodeDeviceLocks, SomethingPlantedUnderALockFilesNameRefusesTheLockNamingIt)
{
    QTemporaryDir target;
    ASSERT_TRUE(target.isValid());
    // The name depends only on the device and the serial, so one computation serves the separate
    // folder of each case.
    const std::string name = NodeDeviceLocks::FileName("sim:1", "X");
    // This file lies outside the lock folders. The symbolic link and the hard link both lead to
    // it, so opening either with truncation or writing through it would show in its content at the
    // end.
    const QString victim = target.filePath(QStringLiteral("victim"));
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("keep");
    }
    // Null when the machine has no such user; the case that needs it then reports itself as not
    // run.
    const passwd* nobody = ::getpwnam("nobody");

    // Each plants its thing as `file`; false when this machine cannot.
    const struct {
        const char* what;
        const char* says;
        // A std::function rather than a plain function pointer, because some of the lambdas
        // capture `victim` or `nobody`.
        std::function<bool(const std::string& file)> plant;
    } cases[] = {
        {"FIFO", "is a FIFO, not a lock file", [](const std::string& f) { return ::mkfifo(f.c_str(), 0666) == 0; }},
        {"symbolic link", "is a symbolic link",
         [&](const std::string& f) { return QFile::link(victim, QString::fromStdString(f)); }},
        {"folder", "is a folder, not a lock file", [](const std::string& f) { return ::mkdir(f.c_str(), 0755) == 0; }},
        {"hard link", "has other names (hard links)",
         [&](const std::string& f) { return ::link(victim.toLocal8Bit().constData(), f.c_str()) == 0; }},
        {"another user's file", "belongs to another user",
         [&](const std::string& f) {
             // Giving a file to another user takes root, so without it this case cannot be set up.
             if (nobody == nullptr || ::geteuid() != 0)
                 return false;
             const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
             // The file is created as root and then handed over, so its owner differs from the
             // user that runs the lock. A failed open leaves `owned` false without calling fchown.
             const bool owned = fd >= 0 && ::fchown(fd, nobody->pw_uid, nobody->pw_gid) == 0;
             if (fd >= 0)
                 ::close(fd);
             return owned;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const std::string file = Folder(dir) + '/' + name;
        // A case that cannot be planted is reported and passed over; the others still run.
        if (!c.plant(file)) {
            std::fprintf(stderr, "cannot plant %s here (needs root and a user 'nobody'); case not run\n", c.what);
            continue;
        }
        NodeDeviceLocks locks(Folder(dir));
        const DeviceLockResult r = locks.TryLock("sim:1", "X");
        EXPECT_FALSE(r.lock);
        EXPECT_EQ(r.error.rfind("cannot lock X: " + file + ' ', 0), 0u) << r.error;
        EXPECT_FALSE(r.held);
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
        EXPECT_EQ(Entries(Folder(dir)), std::set<std::string>{name}) << "the planted thing stays, nothing else is made";
    }
    // Read once after all cases, so that a write through either link would be noticed, whichever
    // case caused it.
    QFile f(victim);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), "keep");
}

// Takes a lock for serials that would be dangerous or ambiguous as file names, and checks that
// each gets a valid name of its own inside the folder.
TEST(NodeDeviceLocks, DeviceTextNeverLeadsOutOfTheFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    NodeDeviceLocks locks(Folder(dir));
    // "a/b" and "a_b" would collide if a slash were merely replaced by an underscore. The 600
    // characters exceed what a file name can hold. The last string is given its length, 8, because
    // a plain literal would end at the NUL and become "nul".
    const std::string serials[] = {
        "../../etc/passwd", "..", "a/b", "a_b", "", "\x1B[2J\r\n", std::string(600, 'x'), std::string("nul\0byte", 8)};
    std::vector<std::string> names;
    // Keeps the locks until the end of the test. A lock file goes with its lock, so without this
    // the count of files below would not reach the number of serials.
    std::vector<std::unique_ptr<DeviceLock>> held;
    for (const auto& serial : serials) {
        const std::string name = NodeDeviceLocks::FileName("sim:1", serial);
        SCOPED_TRACE(name);
        EXPECT_EQ(name.find('/'), std::string::npos);
        EXPECT_EQ(name.find(".."), std::string::npos);
        // 255 bytes is the longest file name that Linux file systems commonly take.
        EXPECT_LE(name.size(), 255u);
        DeviceLockResult r = locks.TryLock("sim:1", serial);
        EXPECT_TRUE(r.lock) << r.error;
        held.push_back(std::move(r.lock));
        names.push_back(name);
    }
    // adjacent_find sees only neighbours, so the names are sorted first to bring equal ones
    // together.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end()) << "every device a name of its own";
    EXPECT_EQ(Entries(Folder(dir)).size(), std::size(serials));
}

// Sets the three variables in each combination and asks for the folder. The first absolute path
// wins in the order lock folder, demo state, runtime folder, and /tmp is the last resort.
TEST(NodeDeviceLocks, TheFileFolderIsChosenByRuleAlone)
{
    const char* vars[] = {"TESSARO_LOCK_DIR", "TESSARO_DEMO_STATE", "XDG_RUNTIME_DIR"};
    // An optional tells a variable that was unset from one that was set to an empty string, so
    // each can be put back exactly as it was.
    std::optional<QByteArray> saved[3];
    for (int i = 0; i < 3; ++i)
        if (qEnvironmentVariableIsSet(vars[i]))
            saved[i] = qgetenv(vars[i]);
    const struct {
        // A null entry unsets its variable, while "" sets it to an empty value. The last case
        // shows that relative and empty values are passed over: none of the three is absolute, so
        // /tmp is chosen.
        const char *lockDir, *demoState, *runtime, *folder;
    } cases[] = {
        {"/l", "/d", "/r", "/l"},
        {nullptr, "/d", "/r", "/d"}, // processes that share a demo device share its
                                     // state folder
        {nullptr, nullptr, "/r", "/r"},
        {nullptr, nullptr, nullptr, "/tmp"},
        {"relative", "", "also/relative", "/tmp"},
    };
    for (const auto& c : cases) {
        const char* values[] = {c.lockDir, c.demoState, c.runtime};
        for (int i = 0; i < 3; ++i) {
            if (values[i])
                qputenv(vars[i], values[i]);
            else
                qunsetenv(vars[i]);
        }
        EXPECT_EQ(NodeDeviceLocks::FileFolder(), c.folder);
    }
    // The environment belongs to the whole process, so without this the last case's values would
    // reach later tests. The loop above uses EXPECT, which does not leave the test, so a mismatch
    // there still ends up here.
    for (int i = 0; i < 3; ++i) {
        if (saved[i])
            qputenv(vars[i], *saved[i]);
        else
            qunsetenv(vars[i]);
    }
}

// ---- The wait for another holder ----------------------------------------------

// Locks held by another process for the first `heldTries` tries, then free.
struct ScriptedLocks final : DeviceLocks {
    int heldTries = 0;
    // Takes precedence over heldTries: with this set, each try fails with held false.
    bool systemRefuses = false;
    int tries = 0;
    // Lives here and not in the lock, so a test can still read it after the lock is gone.
    bool marked = false;

    struct Lock final : DeviceLock {
        // Refers to the flag of the ScriptedLocks that made the lock, so that object must outlive
        // the lock.
        bool& marked;
        explicit Lock(bool& m) : marked(m) {}
        void MarkUpdate() override { marked = true; }
    };
    DeviceLockResult TryLock(const std::string&, const std::string& serial) override
    {
        // Counted before the comparison below, so heldTries = 3 refuses tries 1 to 3 and grants
        // the fourth.
        ++tries;
        if (systemRefuses)
            return {nullptr, "cannot lock " + serial + ": /dev/hidraw0: Permission denied", false};
        // The try number in the text shows which try's error Take hands back. The two flags report
        // a holder that is marked as an update.
        if (tries <= heldTries)
            return {nullptr, InUseText(serial) + " (try " + std::to_string(tries) + ")", true, true};
        return {std::make_unique<Lock>(marked), {}};
    }
};

// Runs Take against scripted holders on a fake clock and checks the number of tries, the length of
// each sleep and the final error, without any real waiting.
TEST(DeviceLockWait, ABriefHolderIsWaitedOutAndOneThatStaysIsRefusedAtTheWaitsEnd)
{
    // Far more tries than any wait in the table can reach, so the holder never lets go.
    constexpr int kForever = 1 << 30;
    const struct {
        const char* name;
        int waitMs;
        int heldTries;
        bool systemRefuses;
        bool taken;
        int tries;
        // A wait of 1000 ms in steps of 10 gives 100 sleeps and, with one try before each and one
        // after the last, 101 tries. A wait of 25 ms gives sleeps of 10, 10 and 5: the last step
        // is cut to what remains, and a fourth try follows it.
        std::vector<std::uint32_t> sleeps;
        const char* error;
    } cases[] = {
        {"free", 1000, 0, false, true, 1, {}, ""},
        {"let go after three tries", 1000, 3, false, true, 4, {10, 10, 10}, ""},
        {"never lets go", 1000, kForever, false, false, 101, std::vector<std::uint32_t>(100, 10),
         "X is in use by another update (try 101)"},
        {"a wait that is no multiple of the poll",
         25,
         kForever,
         false,
         false,
         4,
         {10, 10, 5},
         "X is in use by another update (try 4)"},
        {"no wait", 0, kForever, false, false, 1, {}, "X is in use by another update (try 1)"},
        {"the system refuses: nothing to wait for",
         1000,
         0,
         true,
         false,
         1,
         {},
         "cannot lock X: /dev/hidraw0: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedLocks locks;
        locks.SetWaitMs(c.waitMs);
        locks.heldTries = c.heldTries;
        locks.systemRefuses = c.systemRefuses;
        test::FakeClock clock;
        // If reading the clock moved it as well, part of the wait would be used up by the reads
        // and the expected counts would no longer hold.
        clock.tick = 0; // only the waits move time
        const DeviceLockResult r = locks.Take("/dev/hidraw0", "X", LockUse::Identification, clock);
        EXPECT_EQ(r.lock != nullptr, c.taken);
        EXPECT_EQ(locks.tries, c.tries);
        EXPECT_EQ(clock.sleeps, c.sleeps);
        EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(ScriptedLocks().WaitMs(), 1000) << "about a second unless set";
}

TEST(DeviceLockWait, OnlyAnUpdatesLockIsMarkedAsOne)
{
    for (const LockUse use : {LockUse::Identification, LockUse::Update}) {
        ScriptedLocks locks;
        // Two refusals come first, so the mark is checked on a lock gained by waiting, not on one
        // that was free at once.
        locks.heldTries = 2;
        test::FakeClock clock;
        const DeviceLockResult r = locks.Take("sim:1", "X", use, clock);
        ASSERT_TRUE(r.lock);
        EXPECT_EQ(locks.marked, use == LockUse::Update);
    }
}

// Compares what the wait becomes with what the start check says of the same text. An unset or
// empty variable counts as valid and gives the default.
TEST(DeviceLockWait, TheSettingTakesWholeMillisecondsUpToAMinuteAndNothingElse)
{
    const char* var = "TESSARO_LOCK_WAIT_MS";
    // Kept as an optional for the same reason as in the folder test: unset and empty are different
    // states to restore.
    const std::optional<QByteArray> saved = qEnvironmentVariableIsSet(var) ? std::optional<QByteArray>(qgetenv(var))
                                                                           : std::nullopt;
    const struct {
        const char* value; // null: unset
        // A value out of range falls back to the default and is not clamped: "60000" gives 60000,
        // but "60001" gives 1000.
        int waitMs;
        bool valid; // what the command line's start check says of it
    } cases[] = {
        {nullptr, 1000, true},  {"0", 0, true},          {"250", 250, true},   {"60000", 60000, true},
        {"60001", 1000, false}, {"999999", 1000, false}, {"", 1000, true},     {"-5", 1000, false},
        {"1e3", 1000, false},   {" 5", 1000, false},     {"5ms", 1000, false}, {"0x10", 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        if (c.value)
            qputenv(var, c.value);
        else
            qunsetenv(var);
        EXPECT_EQ(LockWaitFromEnvironment(), c.waitMs);
        std::string why;
        EXPECT_EQ(LockWaitSettingValid(why), c.valid);
        // The invalid cases all have a value, so building the quoted text from it never meets a
        // null pointer. For "5ms" the explanation must contain: not "5ms".
        if (!c.valid) {
            EXPECT_NE(why.find(std::string("not \"") + c.value + "\""), std::string::npos) << why;
        }
    }
    if (saved)
        qputenv(var, *saved);
    else
        qunsetenv(var);
}

// The refusal says "another update" only of a holder marked as one, on a node as on
// a lock file; the mark goes with its lock.
TEST(NodeDeviceLocks, ARefusalNamesAnUpdateOnlyWhenTheHolderIsMarkedAsOne)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const PseudoTerminal terminal; // a character device node, as hidraw's are
    ASSERT_FALSE(terminal.Path().empty());
    const std::vector<std::pair<const char*, std::string>> devices{{"lock file", "sim:1"},
                                                                   {"device node", terminal.Path()}};
    for (const auto& [what, path] : devices) {
        SCOPED_TRACE(what);
        // One folder for both sets, so that the "sim:1" case meets on the same lock file. For the
        // device node the folder plays no part.
        NodeDeviceLocks holder(Folder(dir)), other(Folder(dir));
        DeviceLockResult held = holder.TryLock(path, "TESSARO-7");
        ASSERT_TRUE(held.lock) << held.error;
        DeviceLockResult refused = other.TryLock(path, "TESSARO-7");
        EXPECT_TRUE(refused.held && !refused.heldByUpdate);
        EXPECT_EQ(refused.error, "TESSARO-7 is in use by another program");

        // The mark is set on a lock already held, and the other set must see it at its next try
        // without the lock being taken again.
        held.lock->MarkUpdate();
        refused = other.TryLock(path, "TESSARO-7");
        EXPECT_TRUE(refused.held && refused.heldByUpdate);
        EXPECT_EQ(refused.error, "TESSARO-7 is in use by another update");

        held.lock.reset();
        // Kept in a variable so that it is still held when the first set tries again. The answer
        // there, "another program", proves that the earlier holder's mark did not pass to this
        // one.
        DeviceLockResult next = other.TryLock(path, "TESSARO-7");
        ASSERT_TRUE(next.lock) << "the mark neither is nor outlives the lock: " << next.error;
        EXPECT_EQ(holder.TryLock(path, "TESSARO-7").error, "TESSARO-7 is in use by another program");
    }
}

// ---- Across processes ----------------------------------------------------------

// The lock probe in a process of its own: it takes the lock as an update does and
// holds it until its standard input closes.
class Probe {
public:
    // `prefix` runs the probe (another user, another mount namespace); `runtime`
    // is its XDG_RUNTIME_DIR.
    Probe(const std::vector<std::string>& prefix, const std::string& runtime, const std::string& path,
          const std::string& serial)
    {
        std::vector<std::string> args = prefix;
        // The probe and its two arguments follow the prefix. With an empty prefix the probe is
        // itself the program to start.
        args.insert(args.end(), {TESSARO_LOCK_PROBE, path, serial});
        // The inherited XDG_RUNTIME_DIR is left out below so that this one is the only entry. The
        // lock and demo folder variables are left out as well, because they rank above it and
        // would send both probes to one folder.
        std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime};
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            if (entry.rfind("XDG_RUNTIME_DIR=", 0) != 0 && entry.rfind("TESSARO_LOCK_DIR=", 0) != 0 &&
                entry.rfind("TESSARO_DEMO_STATE=", 0) != 0)
                env.push_back(entry);
        }
        int in[2], out[2];
        // Close-on-exec keeps the parent's pipe ends out of every child. Otherwise a second probe
        // would inherit the write end of the first one's input, and closing it here would no
        // longer end the first. On failure the members stay at -1 and Answer() returns an empty
        // string.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // dup2 clears close-on-exec on the copy, so the child keeps exactly these two ends as its
        // standard input and output.
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        // These arrays point into the strings of `args` and `env`, which must therefore stay
        // unchanged until the spawn call has returned.
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        // The variant that searches PATH is needed because a prefix names its program without a
        // folder, as "unshare" is. A failed spawn leaves no usable process id, hence the reset.
        if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // By now the parent has closed its copies of the child's ends, so reading the answer meets
        // an end of file if the probe dies without a word, instead of blocking for ever.
        stdin_ = in[1];
        stdout_ = out[0];
    }
    // Ends the probe and waits for it, so its lock is gone once the object is.
    ~Probe()
    {
        Release();
        if (stdout_ >= 0)
            ::close(stdout_);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    // Its answer: "held" or "refused: ...".
    std::string Answer()
    {
        // Blocks until a whole line has come or the probe has closed its output. An empty result
        // means that it gave no answer.
        std::string line;
        char c;
        while (stdout_ >= 0 && ::read(stdout_, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    // Lets go as a process does when it ends normally.
    void Release()
    {
        // The closed input is what tells the probe to finish, so it must come before Reap(), which
        // would otherwise wait for ever. A second call finds -1 and does nothing.
        if (stdin_ >= 0)
            ::close(stdin_);
        stdin_ = -1;
        Reap();
    }
    // SIGKILL gives the probe no chance to tidy up, so a lock file stays behind. The input pipe is
    // left open here and closed later by the destructor's Release().
    void Kill()
    {
        if (pid_ > 0)
            ::kill(pid_, SIGKILL);
        Reap();
    }

private:
    // Waits until the process is really gone, since only then are its descriptors closed and its
    // locks released. Resetting pid_ makes a repeated call harmless and keeps a reused id from
    // being signalled.
    void Reap()
    {
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    pid_t pid_ = -1;
    int stdin_ = -1, stdout_ = -1;
};

// Runs a command as the user `nobody` in a mount namespace of its own where
// /run/lock cannot be written: a distribution whose lock folder is root's alone.
std::vector<std::string> AsUserWithoutLockFolder(const passwd& user)
{
    // The mounts come first because they need root, and setpriv gives root up afterwards. Each
    // program replaces the one before it, so the id that Probe keeps is the probe's own and Kill()
    // reaches it. The final "sh" becomes $0, which leaves the command appended by the caller as
    // "$@".
    return {"unshare",
            "-m",
            "sh",
            "-c",
            "mount --bind /run/lock /run/lock && mount -o remount,bind,ro /run/lock && exec setpriv --reuid=" +
                std::to_string(user.pw_uid) + " --regid=" + std::to_string(user.pw_gid) + " --clear-groups -- \"$@\"",
            "sh"};
}

TEST(DeviceLockProcesses, RootAndAUserWithOtherRuntimeFoldersAndNoLockFolderNeverBothHoldAUnit)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "needs root and a user 'nobody' to run a second user's process";
    const auto asUser = AsUserWithoutLockFolder(*nobody);
    {
        // Tries the whole chain with a harmless command first. It succeeds only if /run/lock is
        // not writable and the user is not root, so a machine that forbids such namespaces skips
        // the test instead of failing it.
        auto check = asUser;
        check.insert(check.end(), {"sh", "-c", "test ! -w /run/lock && test \"$(id -u)\" != 0"});
        if (test::SpawnStatus(check) != 0)
            GTEST_SKIP() << "cannot run a process as 'nobody' in a private mount namespace with a read-only /run/lock "
                            "(unshare -m, mount, setpriv)";
    }
    QTemporaryDir rootRuntime, userRuntime;
    ASSERT_TRUE(rootRuntime.isValid() && userRuntime.isValid());
    // QTemporaryDir makes a folder for its owner alone, here root. The other user needs access, or
    // a lock file wrongly made there could never show up in the check at the end.
    ASSERT_EQ(::chmod(userRuntime.path().toLocal8Bit().constData(), 0777), 0);
    // A character device both users may open, as a udev rule makes a hidraw node.
    const PseudoTerminal terminal;
    const std::string& node = terminal.Path();
    ASSERT_FALSE(node.empty());
    ASSERT_EQ(::chmod(node.c_str(), 0666), 0);
    // Other programs may have files here, so the folder is compared with its earlier content and
    // not expected to be empty.
    const auto runLock = Entries("/run/lock");

    // Whoever comes first holds the unit; the other is refused, whatever its user,
    // runtime folder or view of /run/lock.
    for (const bool rootFirst : {true, false}) {
        SCOPED_TRACE(rootFirst ? "root first" : "user first");
        // An empty prefix runs the probe directly, as root.
        const std::vector<std::string> none;
        Probe first(rootFirst ? none : asUser, Folder(rootFirst ? rootRuntime : userRuntime), node, "TESSARO-1");
        ASSERT_EQ(first.Answer(), "held");
        Probe second(rootFirst ? asUser : none, Folder(rootFirst ? userRuntime : rootRuntime), node, "TESSARO-1");
        EXPECT_EQ(second.Answer(), "refused: TESSARO-1 is in use by another program");

        // The kernel lets go of a killed holder's lock.
        first.Kill();
        // Runs with the same user and folder as the refused probe, so the only thing that changed
        // between the two answers is the first holder's death.
        Probe third(rootFirst ? asUser : none, Folder(rootFirst ? userRuntime : rootRuntime), node, "TESSARO-1");
        EXPECT_EQ(third.Answer(), "held");
    }
    EXPECT_TRUE(Entries(Folder(rootRuntime)).empty()) << "no files left behind";
    EXPECT_TRUE(Entries(Folder(userRuntime)).empty());
    EXPECT_EQ(Entries("/run/lock"), runLock);
}

// The file-based counterpart of the test above: the kernel drops a killed holder's lock, but the
// file itself remains and the next holder has to cope with it.
TEST(DeviceLockProcesses, AKilledHoldersLockFileIsTakenOverAndRemoved)
{
    QTemporaryDir runtime;
    ASSERT_TRUE(runtime.isValid());
    Probe first({}, Folder(runtime), "sim:1", "TESSARO-DEMO-0001");
    ASSERT_EQ(first.Answer(), "held");
    {
        Probe second({}, Folder(runtime), "sim:1", "TESSARO-DEMO-0001");
        EXPECT_EQ(second.Answer(), "refused: TESSARO-DEMO-0001 is in use by another program");
    }
    first.Kill();
    Probe third({}, Folder(runtime), "sim:1", "TESSARO-DEMO-0001");
    EXPECT_EQ(third.Answer(), "held");
    // Called explicitly because the folder is checked while `third` still exists. Release()
    // returns only after the process has ended, so the file has had its chance to go.
    third.Release();
    EXPECT_TRUE(Entries(Folder(runtime)).empty()) << "no files left behind";
}

} // namespace
} // namespace tessaro
