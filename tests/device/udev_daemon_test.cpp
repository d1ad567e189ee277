// Whether a udev daemon runs: only a listener on its control socket counts, never
// what a stopped daemon leaves at that path; also for a user who may not connect.
#include "platform/udev_daemon.h"
#include "support/spawn_status.h"
#include "support/udev_control.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

namespace tessaro::test {
namespace {

using State = UdevControl::State;

// One state of the control path and the answer expected for it; the name labels the failing case
// in the trace.
struct StateCase {
    const char* name;
    State state;
    bool listens;
};
// Two tests walk through these in order on one path, so every state has to replace what the one
// before it left there.
const StateCase kStates[] = {
    {"nothing there", State::Absent, false},
    {"a daemon listening", State::Listening, true},
    {"the socket of a stopped daemon", State::DeadSocket, false},
    {"a plain file", State::PlainFile, false},
};

TEST(UdevDaemon, OnlyAListenerOnTheControlSocketCounts)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    UdevControl control(dir.filePath(QStringLiteral("control")).toStdString());
    for (const auto& c : kStates) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(control.Set(c.state));
        EXPECT_EQ(hid::UdevDaemonListens(control.Path().string()), c.listens);
    }

    // A listener of another kind of socket is there all the same.
    control.Set(State::Absent);
    // The path was emptied just before because bind() fails with EADDRINUSE when a file is already
    // there, even the socket of a stopped daemon.
    const std::string path = control.Path().string();
    // On Linux, connecting a socket of another type to this listener fails with EPROTOTYPE, so a
    // failed connect alone does not prove that nobody listens.
    const int stream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // copy() writes no terminating zero; the zero-initialised address supplies it.
    path.copy(address.sun_path, path.size());
    ASSERT_EQ(::bind(stream, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(stream, 1), 0);
    EXPECT_TRUE(hid::UdevDaemonListens(path));
    ::close(stream);
    ::unlink(path.c_str());

    // On Linux a socket address holds 108 bytes of path, so 200 characters cannot name a socket,
    // and the answer is a plain no.
    EXPECT_FALSE(hid::UdevDaemonListens(std::string(200, 'x'))) << "longer than a socket's address";
    EXPECT_FALSE(hid::UdevDaemonListens(""));
}

TEST(UdevDaemon, TheSocketTableCountsOnlyAListenerAtThatVeryPath)
{
    // Laid out like /proc/net/unix. The rows with Flags 00010000 are the listening sockets, and
    // they count whatever their Type, 0005 in the first row and 0001 in the last.
    const std::string table = "Num       RefCount Protocol Flags    Type St Inode Path\n"
                              "0000000000000000: 00000002 00000000 00010000 0005 01 1201 /run/udev/control\n"
                              "0000000000000000: 00000002 00000000 00000000 0005 01 1202 /run/udev/control.old\n"
                              "0000000000000000: 00000003 00000000 00000000 0001 03 1203\n"
                              "0000000000000000: 00000002 00000000 00000000 0005 01 1204 /run/other\n"
                              "0000000000000000: 00000002 00000000 00010000 0001 01 1205 /run/with space\n";
    // Paths must match whole: /run/udev is merely the start of two listed paths, and a path with a
    // space runs to the end of its row. The empty path finds nothing, although one row has no
    // path.
    const struct {
        const char* path;
        bool listening;
    } cases[] = {
        {"/run/udev/control", true}, {"/run/udev/control.old", false}, // bound, nobody listening
        {"/run/udev", false},        {"/run/other", false},
        {"/run/with space", true},   {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(hid::ListeningInSocketTable(table, c.path), c.listening);
    }
}

// A user who may not connect (the control socket is root's alone, as udev makes it)
// still tells a listening daemon from the socket a stopped one left behind.
TEST(UdevDaemon, AUserWhoMayNotConnectStillTellsALiveDaemonFromAStaleSocket)
{
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr)
        GTEST_SKIP() << "needs root and a user 'nobody' to run a process that may not connect";
    // Clearing the groups matters because the child would otherwise keep root's supplementary
    // groups. The closing dashes end setpriv's own options, so the command appended later is
    // passed on untouched.
    const std::vector<std::string> asNobody{"setpriv", "--reuid=" + std::to_string(nobody->pw_uid),
                                            "--regid=" + std::to_string(nobody->pw_gid), "--clear-groups", "--"};
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // QTemporaryDir makes a folder that its owner alone may enter. Without search permission for
    // others, the child could not even reach the socket's path.
    ASSERT_EQ(::chmod(dir.path().toLocal8Bit().constData(), 0755), 0);
    UdevControl control(dir.filePath(QStringLiteral("control")).toStdString());
    const std::string path = control.Path().string();
    for (const auto& c : kStates) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(control.Set(c.state));
        if (c.state != State::Absent) {
            // Connecting to a Unix socket needs write permission on its file, which mode 0600
            // denies to nobody. This has to follow Set(), since the file must exist first.
            ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
        }
        auto mayWrite = asNobody;
        // The argument after the sh command string becomes $0, so the path needs no quoting. A
        // status other than 0 means the file is writable or setpriv failed; the probe would then
        // prove nothing, hence the skip.
        mayWrite.insert(mayWrite.end(), {"sh", "-c", "test ! -w \"$0\"", path});
        if (c.state != State::Absent && test::SpawnStatus(mayWrite) != 0) {
            GTEST_SKIP() << "cannot run a process as 'nobody' that may not write " << path << " (setpriv)";
        }
        auto probe = asNobody;
        probe.insert(probe.end(), {TESSARO_UDEV_PROBE, path});
        // The probe exits with 2 when called wrongly, which matches neither expected status.
        EXPECT_EQ(test::SpawnStatus(probe), c.listens ? 0 : 1);
    }
}

} // namespace
} // namespace tessaro::test
