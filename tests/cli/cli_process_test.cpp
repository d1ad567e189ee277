// tessaro-update-cli as scripts run it: a process against the demo devices, whose
// flash is kept in a fresh folder per test so that runs build on each other.
#include "update/device_lock_posix.h"
#include "update/image_resource.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <map>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tessaro {
namespace {

struct Outcome {
    int code = -1;
    QString out, err;
};

const QString kCli = QStringLiteral(TESSARO_TEST_CLI);
const QString kOld = QStringLiteral("TESSARO-DEMO-0001");
const QString kCurrent = QStringLiteral("TESSARO-DEMO-0002");

QStringList Args(std::initializer_list<const char*> args)
{
    QStringList list;
    for (const char* a : args)
        list << QString::fromUtf8(a);
    return list;
}

class CliProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(state.isValid() && runtime.isValid()); }

    // The demo devices keep their flash in `state`; update locks live in `runtime`.
    QProcessEnvironment Environment(const QString& fault = {}) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARO_DEMO_STATE"), state.path());
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
        env.insert(QStringLiteral("TESSARO_LOCK_DIR"), runtime.path());
        if (fault.isEmpty())
            env.remove(QStringLiteral("TESSARO_DEMO_FAULT"));
        else
            env.insert(QStringLiteral("TESSARO_DEMO_FAULT"), fault);
        return env;
    }

    std::unique_ptr<QProcess> Start(const QStringList& args, const QString& fault = {})
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(Environment(fault));
        p->start(kCli, args);
        EXPECT_TRUE(p->waitForStarted());
        return p;
    }

    static Outcome Wait(QProcess& p)
    {
        Outcome o;
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
            return o;
        o.code = p.exitCode();
        o.out = QString::fromLocal8Bit(p.readAllStandardOutput());
        o.err = QString::fromLocal8Bit(p.readAllStandardError());
        return o;
    }

    Outcome Run(const QStringList& args, const QString& fault = {}) { return Wait(*Start(args, fault)); }

    QJsonObject RunJson(const QStringList& args, int expectedCode, const QString& fault = {})
    {
        const Outcome o = Run(args, fault);
        EXPECT_EQ(o.code, expectedCode) << o.err.toStdString();
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(o.out.toUtf8(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << o.out.toStdString();
        return doc.object();
    }

    // A program whose standard error comes through a pipe of one page: it cannot
    // run ahead of the test by more than a page of output, however the machine
    // schedules the two, so that a write is surely still under way when the test
    // acts on what it read.
    class Tethered {
    public:
        // Standard output goes to `outFile`, or nowhere.
        Tethered(const CliProcessTest& test, const QStringList& args, const QString& outFile = {})
        {
            int fds[2];
            if (::pipe2(fds, O_CLOEXEC) != 0)
                return;
            ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
            const int out = outFile.isEmpty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                              : ::open(outFile.toLocal8Bit().constData(),
                                                       O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            pid_ = test.Spawn(args, out, fds[1]);
            ::close(out);
            // A description of its own, not blocking, to fill the pipe with (Stall).
            const std::string writeEnd = "/proc/self/fd/" + std::to_string(fds[1]);
            fillFd_ = ::open(writeEnd.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            ::close(fds[1]);
            errFd_ = fds[0];
        }
        ~Tethered()
        {
            if (pid_ > 0 && !reaped_) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
            if (errFd_ >= 0)
                ::close(errFd_);
            if (fillFd_ >= 0)
                ::close(fillFd_);
        }
        Tethered(const Tethered&) = delete;
        Tethered& operator=(const Tethered&) = delete;

        // Reads until `text` has come, or to the end (an empty `text` never comes).
        QString ReadUntil(const QString& text)
        {
            char buf[4096];
            while (text.isEmpty() || !err_.contains(text)) {
                const ssize_t n = errFd_ >= 0 ? ::read(errFd_, buf, sizeof buf) : 0;
                if (n <= 0)
                    break;
                err_ += QString::fromLocal8Bit(buf, qsizetype(n));
            }
            return err_;
        }
        bool Running()
        {
            if (pid_ <= 0 || reaped_)
                return false;
            if (::waitpid(pid_, &status_, WNOHANG) == pid_)
                reaped_ = true;
            return !reaped_;
        }
        void Signal(int signal) const
        {
            if (pid_ > 0 && !reaped_) // never pid 0 or -1: the test's own group, or everyone
                ::kill(pid_, signal);
        }
        // Fills the pipe, so that the program stops at its next line on standard error
        // until the test reads on. Without -v its lines are its progress, written
        // between blocks: no exchange then runs against its time limit, and the
        // program holds its unit, mid-write, for as long as the test likes.
        bool Stall() const
        {
            const char filler = '.';
            ssize_t n = 0;
            while (fillFd_ >= 0 && (n = ::write(fillFd_, &filler, 1)) == 1) {
            }
            return fillFd_ >= 0 && n < 0 && errno == EAGAIN;
        }
        // Reads to the end and reaps: the exit code, -1 if a signal ended the program.
        Outcome Finish()
        {
            if (fillFd_ >= 0)
                ::close(fillFd_); // the end comes once every write end is closed
            fillFd_ = -1;
            Outcome o;
            o.err = ReadUntil({});
            if (!reaped_ && pid_ > 0 && ::waitpid(pid_, &status_, 0) == pid_)
                reaped_ = true;
            if (reaped_)
                o.code = WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
            return o;
        }

    private:
        pid_t pid_ = -1;
        int errFd_ = -1;
        int fillFd_ = -1;
        bool reaped_ = false;
        int status_ = 0;
        QString err_;
    };

    // Starts the program with standard output and error on the given descriptors.
    pid_t Spawn(const QStringList& args, int outFd, int errFd) const
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
        std::vector<QByteArray> argBytes{kCli.toLocal8Bit()};
        for (const QString& a : args)
            argBytes.push_back(a.toLocal8Bit());
        std::vector<char*> argv;
        for (auto& a : argBytes)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<QByteArray> envBytes;
        for (const QString& e : Environment().toStringList())
            envBytes.push_back(e.toLocal8Bit());
        std::vector<char*> envp;
        for (auto& e : envBytes)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    // A run with standard output on `outFd` (taken over), for the outputs QProcess
    // cannot make, such as a pipe that nobody reads.
    Outcome RunWithStdout(const QStringList& args, int outFd)
    {
        const QString errPath = QDir(runtime.path()).filePath(QStringLiteral("stderr.txt"));
        const int errFd = ::open(errPath.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const pid_t pid = Spawn(args, outFd, errFd);
        ::close(outFd);
        ::close(errFd);
        Outcome o;
        int status = 0;
        if (pid <= 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return o;
        o.code = WEXITSTATUS(status);
        QFile err(errPath);
        if (err.open(QIODevice::ReadOnly))
            o.err = QString::fromLocal8Bit(err.readAll());
        return o;
    }

    QTemporaryDir state, runtime;
};

ImageHeader EmbeddedHeader()
{
    auto loaded = LoadEmbeddedImage();
    return loaded ? loaded.image->header : ImageHeader{};
}

int ImageBlocks()
{
    const std::uint32_t end = EmbeddedHeader().EndOffset();
    return end > kImageFlashOffset ? int((end - kImageFlashOffset + kImageBlockSize - 1) / kImageBlockSize) : 0;
}

// The image's version as a device reports it (decimal).
QString DeviceVersion(const ImageHeader& h)
{
    return QStringLiteral("v%1.%2").arg(h.Major()).arg(h.Minor());
}

// The command bytes of the frames a -v trace shows sent, in order.
std::vector<int> SentCommands(const QString& trace)
{
    static const QRegularExpression sent(
        QStringLiteral("^ *\\d+\\.\\d{3} ms \\S+ > ([0-9A-F]{2}) ([0-9A-F]{2}) ([0-9A-F]{2})"),
        QRegularExpression::MultilineOption);
    std::vector<int> commands;
    for (auto it = sent.globalMatch(trace); it.hasNext();)
        commands.push_back(it.next().captured(3).toInt(nullptr, 16));
    return commands;
}

// True when every block sent is whole: its Load Buffer pieces (256 bytes in 60-byte
// pieces) followed by its Write Flash, and no piece after the last Write Flash.
::testing::AssertionResult WholeBlocks(const std::vector<int>& commands, int* blocks)
{
    constexpr int kPieces = (256 + 59) / 60;
    int pieces = 0;
    *blocks = 0;
    for (int c : commands) {
        if (c == 0xF7) {
            ++pieces;
        } else if (c == 0xF9) {
            if (pieces != kPieces)
                return ::testing::AssertionFailure() << "block " << *blocks << " had " << pieces << " pieces";
            pieces = 0;
            ++*blocks;
        }
    }
    if (pieces != 0)
        return ::testing::AssertionFailure() << pieces << " pieces without their Write Flash";
    return ::testing::AssertionSuccess();
}

// The same, per device path.
std::map<QString, std::vector<int>> SentCommandsByDevice(const QString& trace)
{
    static const QRegularExpression sent(
        QStringLiteral("^ *\\d+\\.\\d{3} ms (\\S+) > ([0-9A-F]{2}) ([0-9A-F]{2}) ([0-9A-F]{2})"),
        QRegularExpression::MultilineOption);
    std::map<QString, std::vector<int>> commands;
    for (auto it = sent.globalMatch(trace); it.hasNext();) {
        const auto m = it.next();
        commands[m.captured(1)].push_back(m.captured(4).toInt(nullptr, 16));
    }
    return commands;
}

// The keys each --json document carries on success and failure alike.
QStringList Keys(std::initializer_list<const char*> extra)
{
    QStringList keys{QStringLiteral("command"), QStringLiteral("exitCode"), QStringLiteral("error")};
    for (const char* k : extra)
        keys << QString::fromLatin1(k);
    keys.sort();
    return keys;
}
const QStringList kCommonKeys = Keys({});
const QStringList kListKeys = Keys({"image", "devices"});
const QStringList kDeviceKeys = [] {
    QStringList k = Keys({"index", "serial", "path", "cpuId", "port", "accessDenied", "identified", "bootLoader",
                          "bios", "biosText", "status", "needsUpdate"});
    k.removeAll(QStringLiteral("command"));
    k.removeAll(QStringLiteral("exitCode"));
    k.removeAll(QStringLiteral("error"));
    return k;
}();
const QStringList kUpdateKeys = Keys({"image", "device", "serial", "path", "cpuId", "port", "bootLoader", "bios",
                                      "biosText", "status", "needsUpdate", "outcome", "blocksWritten", "upToDate",
                                      "identityConflict", "message"});
const QStringList kUpdateAllKeys = Keys({"image", "devices", "written", "current", "failed", "stopped", "units"});
const QStringList kWatchSummaryKeys = Keys({"summary", "written", "current", "failed", "stopped", "units"});

QStringList SortedKeys(const QJsonObject& o)
{
    QStringList k = o.keys();
    k.sort();
    return k;
}

TEST_F(CliProcessTest, ListNamesTheTessarosInOrderAndNotTheKeyboard)
{
    const Outcome o = Run(Args({"--demo", "list"}));
    EXPECT_EQ(o.code, 0) << o.err.toStdString();
    EXPECT_EQ(o.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts), (QStringList{kOld, kCurrent}));

    const Outcome identified = Run(Args({"--demo", "list", "--identify"}));
    const QStringList lines = identified.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 2) << identified.out.toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("#1 ") + kOld + QLatin1Char(':')));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("#2 ") + kCurrent + QLatin1Char(':')));
}

TEST_F(CliProcessTest, ListIdentifyJsonTellsWhichDeviceNeedsTheUpdate)
{
    const QJsonObject doc = RunJson(Args({"--demo", "list", "--identify", "--json"}), 0);
    EXPECT_EQ(SortedKeys(doc), kListKeys);
    EXPECT_EQ(doc[QStringLiteral("command")].toString(), QStringLiteral("list"));
    EXPECT_TRUE(doc[QStringLiteral("error")].isNull());
    const ImageHeader header = EmbeddedHeader();
    EXPECT_EQ(doc[QStringLiteral("image")].toString(), QString::fromStdString(ImageVersionLabel(header)));
    const QString biosText = QString::fromLatin1(
        reinterpret_cast<const char*>(header.bytes.data() + kBiosTextOffset),
        qsizetype(qstrnlen(reinterpret_cast<const char*>(header.bytes.data() + kBiosTextOffset), kBiosTextSize)));
    const QJsonArray devices = doc[QStringLiteral("devices")].toArray();
    ASSERT_EQ(devices.size(), 2);
    const struct {
        QString serial, status;
        bool needsUpdate;
    } expected[] = {{kOld, QString(), true}, {kCurrent, QStringLiteral("Bios is up to date"), false}};
    for (int i = 0; i < 2; ++i) {
        const QJsonObject d = devices[i].toObject();
        EXPECT_EQ(SortedKeys(d), kDeviceKeys);
        EXPECT_EQ(d[QStringLiteral("index")].toInt(), i + 1);
        EXPECT_EQ(d[QStringLiteral("serial")].toString(), expected[i].serial);
        EXPECT_TRUE(d[QStringLiteral("identified")].toBool());
        EXPECT_EQ(d[QStringLiteral("bootLoader")].toString(), QStringLiteral("v2.1"));
        EXPECT_EQ(d[QStringLiteral("bios")].toString() == DeviceVersion(header), !expected[i].needsUpdate);
        EXPECT_EQ(d[QStringLiteral("biosText")].toString(), biosText); // the old Bios keeps the image's text
        EXPECT_EQ(d[QStringLiteral("needsUpdate")].toBool(), expected[i].needsUpdate);
        EXPECT_EQ(d[QStringLiteral("status")].toString(), expected[i].status);
    }

    // Without --identify the same keys, null where nothing was asked.
    const QJsonObject plain = RunJson(Args({"--demo", "list", "--json"}), 0);
    const QJsonObject first = plain[QStringLiteral("devices")].toArray()[0].toObject();
    EXPECT_EQ(SortedKeys(first), kDeviceKeys);
    EXPECT_TRUE(first[QStringLiteral("identified")].isNull());
    EXPECT_TRUE(first[QStringLiteral("bios")].isNull());
}

TEST_F(CliProcessTest, UpdateWritesThenFindsTheBiosCurrentThenForceWritesAgain)
{
    const int blocks = ImageBlocks();
    ASSERT_GT(blocks, 0);

    // Progress goes to standard error; standard output carries the result alone.
    const Outcome first = Run(Args({"--demo", "update", "--serial", "tessaro-demo-0001"}));
    EXPECT_EQ(first.code, 0) << first.err.toStdString();
    EXPECT_TRUE(first.err.contains(QStringLiteral("block 1/%1\n").arg(blocks))) << first.err.toStdString();
    EXPECT_TRUE(first.err.contains(QStringLiteral("block %1/%1\n").arg(blocks)));
    const QStringList out = first.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(out.size(), 1) << first.out.toStdString();
    EXPECT_TRUE(out[0].contains(QStringLiteral("Bios is up to date")));

    const QJsonObject second = RunJson(Args({"--demo", "update", "--device", "1", "--json"}), 0);
    EXPECT_EQ(SortedKeys(second), kUpdateKeys);
    EXPECT_EQ(second[QStringLiteral("outcome")].toString(), QStringLiteral("current"));
    EXPECT_EQ(second[QStringLiteral("device")].toInt(), 1);
    EXPECT_EQ(second[QStringLiteral("serial")].toString(), kOld);
    EXPECT_EQ(second[QStringLiteral("blocksWritten")].toInt(), 0);
    EXPECT_TRUE(second[QStringLiteral("message")].toString().contains(QStringLiteral("Bios is up to date")));

    const QJsonObject forced = RunJson(QStringList{QStringLiteral("--demo"), QStringLiteral("update"),
                                                   QStringLiteral("--serial"), kOld, QStringLiteral("--force"),
                                                   QStringLiteral("--json")},
                                       0);
    EXPECT_EQ(SortedKeys(forced), kUpdateKeys);
    EXPECT_EQ(forced[QStringLiteral("outcome")].toString(), QStringLiteral("written"));
    EXPECT_EQ(forced[QStringLiteral("blocksWritten")].toInt(), blocks);
    EXPECT_TRUE(forced[QStringLiteral("upToDate")].toBool());
    EXPECT_TRUE(forced[QStringLiteral("error")].isNull());
}

TEST_F(CliProcessTest, RefusedWriteFailsWithTheStatusTextAndKeepsTheOldBios)
{
    const Outcome o = Run(
        QStringList{QStringLiteral("--demo"), QStringLiteral("update"), QStringLiteral("--serial"), kOld},
        QStringLiteral("write-refused"));
    EXPECT_EQ(o.code, 4);
    EXPECT_TRUE(o.err.contains(QStringLiteral("Error writing Flash: 0x80C3 (Wrong Crypt Code)")))
        << o.err.toStdString();
    EXPECT_TRUE(o.out.isEmpty());

    const QJsonObject doc = RunJson(Args({"--demo", "list", "--identify", "--json"}), 0);
    EXPECT_TRUE(doc[QStringLiteral("devices")].toArray()[0].toObject()[QStringLiteral("needsUpdate")].toBool());
}

TEST_F(CliProcessTest, UpdateAllWritesTheOldDeviceAndSkipsTheCurrentOne)
{
    const QJsonObject doc = RunJson(Args({"--demo", "update", "--all", "--json"}), 0);
    EXPECT_EQ(SortedKeys(doc), kUpdateAllKeys);
    EXPECT_EQ(doc[QStringLiteral("command")].toString(), QStringLiteral("update"));
    EXPECT_TRUE(doc[QStringLiteral("error")].isNull());
    const QJsonArray devices = doc[QStringLiteral("devices")].toArray();
    ASSERT_EQ(devices.size(), 2);
    for (const auto& d : devices)
        EXPECT_EQ(SortedKeys(d.toObject()), kUpdateKeys) << "each device shaped as a single update's document";
    const QJsonObject old = devices[0].toObject(), current = devices[1].toObject();
    EXPECT_EQ(old[QStringLiteral("serial")].toString(), kOld);
    EXPECT_EQ(old[QStringLiteral("device")].toInt(), 1);
    EXPECT_EQ(old[QStringLiteral("outcome")].toString(), QStringLiteral("written"));
    EXPECT_EQ(old[QStringLiteral("blocksWritten")].toInt(), ImageBlocks());
    EXPECT_EQ(current[QStringLiteral("device")].toInt(), 2);
    EXPECT_EQ(current[QStringLiteral("outcome")].toString(), QStringLiteral("current"));
    EXPECT_EQ(doc[QStringLiteral("written")].toInt(), 1);
    EXPECT_EQ(doc[QStringLiteral("current")].toInt(), 1);
}

TEST_F(CliProcessTest, WatchReportsEachDeviceOnceAndCountsThemWhenTerminated)
{
    const auto p = Start(Args({"--demo", "watch", "--json"}));
    QList<QJsonObject> lines;
    while (lines.size() < 2 && p->waitForReadyRead(30000)) {
        while (p->canReadLine())
            lines.append(QJsonDocument::fromJson(p->readLine()).object());
    }
    ASSERT_EQ(lines.size(), 2);
    ::kill(static_cast<pid_t>(p->processId()), SIGTERM);
    ASSERT_TRUE(p->waitForFinished(30000));
    EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p->exitCode(), 0) << "no write was under way";
    while (p->canReadLine())
        lines.append(QJsonDocument::fromJson(p->readLine()).object());
    ASSERT_EQ(lines.size(), 3);
    QStringList outcomes{lines[0][QStringLiteral("outcome")].toString(),
                         lines[1][QStringLiteral("outcome")].toString()};
    outcomes.sort();
    EXPECT_EQ(outcomes, (QStringList{QStringLiteral("current"), QStringLiteral("written")}));
    const QJsonObject summary = lines[2];
    EXPECT_EQ(SortedKeys(summary), kWatchSummaryKeys);
    EXPECT_EQ(summary[QStringLiteral("command")].toString(), QStringLiteral("watch"));
    EXPECT_TRUE(summary[QStringLiteral("summary")].toBool());
    EXPECT_EQ(summary[QStringLiteral("written")].toInt(), 1);
    EXPECT_EQ(summary[QStringLiteral("current")].toInt(), 1);
    EXPECT_EQ(summary[QStringLiteral("failed")].toInt(), 0);
    EXPECT_EQ(summary[QStringLiteral("stopped")].toInt(), 0);
}

TEST_F(CliProcessTest, DeviceChoiceAndUsageErrorsExplainThemselves)
{
    // A usage error's document has the keys of the command that was asked for.
    const struct {
        QStringList args;
        int code;
        const char* errPart;
        bool usage; // a usage error: one line, then the pointer to --help
        const QStringList& keys;
    } cases[] = {
        {Args({"--demo", "update", "--serial", "NOPE-9"}), 3, "No TESSARO device with serial \"NOPE-9\"", false,
         kUpdateKeys},
        {Args({"--demo", "update"}), 3, "name one with --serial or --device", false, kUpdateKeys},
        {Args({"--demo", "update", "--device", "3"}), 3, "No TESSARO device at position 3", false, kUpdateKeys},
        {Args({"--demo", "frobnicate"}), 2, "Unknown command \"frobnicate\"", true, kCommonKeys},
        {Args({"list", "--force"}), 2, "--force", true, kListKeys},
        {Args({"update", "--device", "0"}), 2, "--device", true, kUpdateKeys},
        {Args({"update", "--device", "1", "--serial", "X"}), 2, "--serial and --device", true, kUpdateKeys},
        {Args({"update", "--all", "--serial", "X"}), 2, "--all takes no --serial or --device", true, kUpdateAllKeys},
        {Args({"update", "--all", "--bogus"}), 2, "bogus", true, kUpdateAllKeys},
        {Args({"watch", "--all"}), 2, "--all", true, kWatchSummaryKeys},
        {Args({"watch", "--serial", "X"}), 2, "--serial", true, kWatchSummaryKeys},
    };
    for (const auto& c : cases) {
        for (const bool json : {false, true}) {
            QStringList args = c.args;
            if (json)
                args << QStringLiteral("--json");
            SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
            const Outcome o = Run(args);
            EXPECT_EQ(o.code, c.code);
            EXPECT_TRUE(o.err.contains(QString::fromUtf8(c.errPart))) << o.err.toStdString();
            if (c.usage) {
                const QStringList lines = o.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
                ASSERT_EQ(lines.size(), 2) << o.err.toStdString();
                EXPECT_EQ(lines[1], QStringLiteral("Try 'tessaro-update-cli --help'"));
            }
            if (!json) {
                EXPECT_TRUE(o.out.isEmpty());
                continue;
            }
            const QJsonObject doc = QJsonDocument::fromJson(o.out.toUtf8()).object();
            EXPECT_EQ(doc[QStringLiteral("exitCode")].toInt(), c.code);
            EXPECT_TRUE(doc[QStringLiteral("error")].toString().contains(QString::fromUtf8(c.errPart)));
            EXPECT_EQ(SortedKeys(doc), c.keys);
            if (&c.keys != &kCommonKeys) {
                EXPECT_FALSE(doc[QStringLiteral("command")].isNull());
            }
        }
    }
}

// SIGTERM and SIGHUP act as Ctrl-C does: the write stops at a block boundary with
// 128 + the signal's number. A second signal changes nothing: the write is
// reported (and recorded) stopped, never cut between a block's pieces and its Write Flash.
TEST_F(CliProcessTest, SignalsStopTheWriteBetweenBlocks)
{
    const struct {
        int signal;
        int times;
    } cases[] = {{SIGINT, 1}, {SIGTERM, 1}, {SIGHUP, 1}, {SIGTERM, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "signal " << c.signal << " x" << c.times);
        Tethered cli(*this, QStringList{QStringLiteral("--demo"), QStringLiteral("-v"), QStringLiteral("update"),
                                        QStringLiteral("--serial"), kOld, QStringLiteral("--force")});
        cli.ReadUntil(QStringLiteral("block 3/"));
        ASSERT_TRUE(cli.Running());
        for (int i = 0; i < c.times; ++i)
            cli.Signal(c.signal);
        const Outcome o = cli.Finish();
        const QString& err = o.err;
        ASSERT_EQ(o.code, 128 + c.signal) << err.toStdString();
        EXPECT_TRUE(err.contains(QStringLiteral("Update stopped"))) << err.toStdString();
        int blocks = 0;
        EXPECT_TRUE(WholeBlocks(SentCommands(err), &blocks));
        EXPECT_GE(blocks, 2);
        EXPECT_LT(blocks, ImageBlocks());
    }
}

// The handlers stay until the program ends: a signal that comes after the write has
// stopped still ends the program with 128 + the first signal's number, never by the
// signal's default action.
TEST_F(CliProcessTest, ASignalAfterTheStopStillEndsWithTheFirstSignalsCode)
{
    for (const int late : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(late);
        Tethered cli(*this, QStringList{QStringLiteral("--demo"), QStringLiteral("-v"), QStringLiteral("update"),
                                        QStringLiteral("--serial"), kOld, QStringLiteral("--force")});
        cli.ReadUntil(QStringLiteral("block 3/"));
        ASSERT_TRUE(cli.Running());
        cli.Signal(SIGTERM);
        cli.ReadUntil(QStringLiteral("Update stopped"));
        cli.Signal(late);
        const Outcome o = cli.Finish();
        EXPECT_EQ(o.code, 128 + SIGTERM) << o.err.toStdString();
        EXPECT_TRUE(o.err.contains(QStringLiteral("Update stopped")));
    }
}

// Signals that come once every device is written and has left its boot loader stop
// nothing: the program reports each device as it really ended.
TEST_F(CliProcessTest, SignalsAfterEveryDeviceIsWrittenReportTheWritesInUpdateAll)
{
    const QString outFile = QDir(runtime.path()).filePath(QStringLiteral("out.txt"));
    Tethered cli(*this,
                 QStringList{QStringLiteral("--demo"), QStringLiteral("-v"), QStringLiteral("update"),
                             QStringLiteral("--all"), QStringLiteral("--force")},
                 outFile);
    // Each device's trace shows the frame that leaves the boot loader once its blocks are all written.
    for (const char* device : {"sim:1", "sim:2"})
        cli.ReadUntil(QStringLiteral("%1 > 02 01 F0 00").arg(QLatin1String(device)));
    ASSERT_TRUE(cli.Running());
    // Two signals of different kinds are never merged into one by the kernel.
    cli.Signal(SIGTERM);
    cli.Signal(SIGHUP);
    const Outcome o = cli.Finish();
    EXPECT_EQ(o.code, 0) << o.err.toStdString();
    QFile out(outFile);
    ASSERT_TRUE(out.open(QIODevice::ReadOnly));
    const QString lines = QString::fromLocal8Bit(out.readAll());
    for (const QString& serial : {kOld, kCurrent})
        EXPECT_TRUE(
            lines.contains(QStringLiteral("%1: %2 blocks written. Bios is up to date").arg(serial).arg(ImageBlocks())))
            << lines.toStdString();
}

// With several devices written at once, a second signal splits no block either, and
// every device is reported stopped.
TEST_F(CliProcessTest, ASecondSignalSplitsNoBlockOfAnyDeviceInUpdateAll)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Tethered cli(*this, QStringList{QStringLiteral("--demo"), QStringLiteral("-v"), QStringLiteral("update"),
                                        QStringLiteral("--all"), QStringLiteral("--force")});
        cli.ReadUntil(QStringLiteral(" F9 "));
        // Unread, the trace fills its pipe and each device thread stops inside a block
        // as it traces a frame: the signals then come mid-block.
        ::usleep(300 * 1000);
        ASSERT_TRUE(cli.Running());
        cli.Signal(SIGTERM);
        cli.Signal(SIGTERM);
        const Outcome o = cli.Finish();
        ASSERT_EQ(o.code, 128 + SIGTERM) << o.err.toStdString();
        EXPECT_EQ(o.err.count(QStringLiteral("Update stopped")), 2) << o.err.toStdString();
        const auto byDevice = SentCommandsByDevice(o.err);
        EXPECT_EQ(byDevice.size(), 2u) << o.err.toStdString();
        for (const auto& [path, commands] : byDevice) {
            int blocks = 0;
            EXPECT_TRUE(WholeBlocks(commands, &blocks)) << path.toStdString();
            EXPECT_LT(blocks, ImageBlocks());
        }
    }
}

TEST_F(CliProcessTest, AClosedOrFullStandardOutputNeitherStopsTheWriteNorLosesTheResultSilently)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]); // nobody reads
    const Outcome piped = RunWithStdout(
        QStringList{QStringLiteral("--demo"), QStringLiteral("update"), QStringLiteral("--serial"), kOld}, fds[1]);
    EXPECT_EQ(piped.code, 5) << piped.err.toStdString();
    EXPECT_TRUE(piped.err.contains(QStringLiteral("could not be written to standard output")))
        << piped.err.toStdString();
    EXPECT_TRUE(piped.err.contains(QStringLiteral("block %1/%1").arg(ImageBlocks())));
    const QJsonObject after = RunJson(Args({"--demo", "list", "--identify", "--json"}), 0);
    EXPECT_FALSE(after[QStringLiteral("devices")].toArray()[0].toObject()[QStringLiteral("needsUpdate")].toBool())
        << "the write went to its end";

    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const Outcome lost = RunWithStdout(Args({"--demo", "list", "--json"}), full);
    EXPECT_EQ(lost.code, 5);
    EXPECT_TRUE(lost.err.contains(QStringLiteral("could not be written to standard output"))) << lost.err.toStdString();
}

// One writer per device across processes: a second update of the device fails,
// after the short wait for the holder to let go and before its first frame, while
// identification goes on; the lock ends with its process, however it ends.
TEST_F(CliProcessTest, ASecondUpdateOfTheSameDeviceIsRefusedWhileTheFirstRuns)
{
    const QStringList update{QStringLiteral("--demo"), QStringLiteral("update"), QStringLiteral("--serial"), kOld,
                             QStringLiteral("--force")};
    const QStringList traced = QStringList{QStringLiteral("-v")} + update;
    {
        // Holds its lock mid-write: it cannot go on until the test reads its output.
        Tethered first(*this, update);
        first.ReadUntil(QStringLiteral("block 1/"));
        ASSERT_TRUE(first.Stall());
        ASSERT_TRUE(first.Running());

        QElapsedTimer waited;
        waited.start();
        const Outcome second = Run(traced);
        EXPECT_GE(waited.elapsed(), DeviceLocks::kDefaultWaitMs) << "refused only after the wait";
        EXPECT_EQ(second.code, 4);
        EXPECT_TRUE(second.err.contains(kOld + QStringLiteral(" is in use by another update")))
            << second.err.toStdString();
        EXPECT_TRUE(SentCommands(second.err).empty()) << second.err.toStdString();
        // An identification is a conversation too: the unit being written gets no frame.
        const Outcome identify = Run(Args({"--demo", "-v", "list", "--identify"}));
        EXPECT_EQ(identify.code, 4);
        EXPECT_TRUE(identify.out.contains(kOld + QStringLiteral(" is in use by another update")))
            << identify.out.toStdString();
        const Outcome other = Run(Args({"--demo", "update", "--serial", "TESSARO-DEMO-0002"}));
        EXPECT_EQ(other.code, 0) << "another device is free: " << other.err.toStdString();

        ASSERT_TRUE(first.Running());
        const Outcome firstDone = first.Finish();
        EXPECT_EQ(firstDone.code, 0) << firstDone.err.toStdString();
    }

    Tethered killed(*this, update);
    killed.ReadUntil(QStringLiteral("block 1/"));
    ASSERT_TRUE(killed.Running());
    killed.Signal(SIGKILL);
    EXPECT_EQ(killed.Finish().code, -1);
    // Taking the lock is the update's first step, also when the Bios is current.
    const Outcome afterKill = Run(
        QStringList{QStringLiteral("--demo"), QStringLiteral("update"), QStringLiteral("--serial"), kOld});
    EXPECT_EQ(afterKill.code, 0) << afterKill.err.toStdString();
    EXPECT_TRUE(afterKill.out.contains(QStringLiteral("Bios is up to date"))) << afterKill.out.toStdString();
}

// A second program identifying in a loop while a unit is written: it never sends
// that unit a frame, says it is in use, and the write completes.
TEST_F(CliProcessTest, IdentificationInASecondProcessDuringAWriteSaysInUseAndTheWriteCompletes)
{
    const QStringList update{QStringLiteral("--demo"), QStringLiteral("update"), QStringLiteral("--port"),
                             QStringLiteral("1-2.1"), QStringLiteral("--force")};
    Tethered first(*this, update);
    first.ReadUntil(QStringLiteral("block 1/"));
    ASSERT_TRUE(first.Stall()); // the write waits for the test between two blocks
    ASSERT_TRUE(first.Running());
    for (int i = 0; i < 3; ++i) {
        const QJsonObject list = RunJson(Args({"--demo", "list", "--identify", "--json"}), 4);
        const QJsonObject unit = list[QStringLiteral("devices")].toArray()[0].toObject();
        EXPECT_EQ(unit[QStringLiteral("status")].toString(), kOld + QStringLiteral(" is in use by another update"));
        EXPECT_TRUE(unit[QStringLiteral("cpuId")].isNull()) << "no frame, so no identity read";
        EXPECT_EQ(unit[QStringLiteral("port")].toString(), QStringLiteral("1-2.1"));
    }
    ASSERT_TRUE(first.Running());
    const Outcome written = first.Finish();
    EXPECT_EQ(written.code, 0) << written.err.toStdString();

    const QJsonObject after = RunJson(Args({"--demo", "list", "--identify", "--json"}), 0);
    const QJsonObject unit = after[QStringLiteral("devices")].toArray()[0].toObject();
    EXPECT_EQ(unit[QStringLiteral("needsUpdate")].toBool(true), false);
    EXPECT_EQ(unit[QStringLiteral("cpuId")].toString().size(), 24);
    // A port where no unit sits names none.
    const Outcome none = Run(Args({"--demo", "update", "--port", "9-9"}));
    EXPECT_EQ(none.code, 3);
    EXPECT_TRUE(none.err.contains(QStringLiteral("No TESSARO on port 9-9"))) << none.err.toStdString();
}

// ---- Another program at the same unit -------------------------------------------

// The demo unit's kept flash holds the embedded image, byte for byte.
::testing::AssertionResult FlashFileHoldsTheImage(const QString& stateDir, const QString& serial)
{
    QFile file(QDir(stateDir).filePath(serial + QStringLiteral(".flash")));
    if (!file.open(QIODevice::ReadOnly))
        return ::testing::AssertionFailure() << "no flash kept for " << serial.toStdString();
    const QByteArray flash = file.readAll();
    const auto loaded = LoadEmbeddedImage();
    if (!loaded)
        return ::testing::AssertionFailure() << loaded.error;
    const auto image = loaded.image->stream.Bytes();
    if (std::size_t(flash.size()) < image.size())
        return ::testing::AssertionFailure() << "flash of " << flash.size() << " bytes";
    const auto differs = std::mismatch(image.begin(), image.end(), flash.begin(),
                                       [](std::uint8_t a, char b) { return a == std::uint8_t(b); });
    if (differs.first != image.end())
        return ::testing::AssertionFailure()
               << "flash differs from the image at byte " << (differs.first - image.begin());
    return ::testing::AssertionSuccess();
}

// The outcome of `serial` in an update's or update --all's document.
QString OutcomeOf(const QJsonObject& doc, const QString& serial)
{
    if (!doc.contains(QStringLiteral("devices")))
        return doc[QStringLiteral("outcome")].toString();
    for (const auto& d : doc[QStringLiteral("devices")].toArray())
        if (d.toObject()[QStringLiteral("serial")].toString() == serial)
            return d.toObject()[QStringLiteral("outcome")].toString();
    return {};
}

// A monitoring script in another process identifies every unit 20 times a second.
// Each identification holds a unit's lock for a moment; the writes wait those
// moments out, and every one completes.
TEST_F(CliProcessTest, IdentificationsLoopingInAnotherProcessNeverFailAWrite)
{
    const QString running = QDir(runtime.path()).filePath(QStringLiteral("glancing"));
    const QString glances = QDir(runtime.path()).filePath(QStringLiteral("glances.txt"));
    ASSERT_TRUE(QFile(running).open(QIODevice::WriteOnly));
    QProcess loop;
    loop.setProcessEnvironment(Environment());
    loop.start(
        QStringLiteral("sh"),
        {QStringLiteral("-c"),
         QStringLiteral("while [ -e \"$1\" ]; do \"$0\" --demo list --identify >>\"$2\" 2>/dev/null; sleep 0.05; done"),
         kCli, running, glances});
    ASSERT_TRUE(loop.waitForStarted());

    const QStringList update{QStringLiteral("--demo"), QStringLiteral("update"), QStringLiteral("--serial"), kOld,
                             QStringLiteral("--json")};
    const QStringList all = Args({"--demo", "update", "--all", "--json"});
    const struct {
        const char* name;
        QStringList args;
    } runs[] = {{"update", update}, {"update --all", all}, {"update", update}, {"update --all", all}};
    // The other program's lock file is there while it holds the unit.
    const QString held =
        QDir(runtime.path()).filePath(QString::fromStdString(NodeDeviceLocks::FileName("sim:1", kOld.toStdString())));
    for (const auto& run : runs) {
        SCOPED_TRACE(run.name);
        // Each run starts from the older Bios, so each one writes.
        QFile::remove(QDir(state.path()).filePath(kOld + QStringLiteral(".flash")));
        QElapsedTimer looked;
        looked.start();
        while (!QFileInfo::exists(held) && looked.elapsed() < 5000)
            QThread::msleep(1);
        ASSERT_TRUE(QFileInfo::exists(held)) << "the other program never held the unit";
        const Outcome o = Run(run.args); // started while the other program identifies the unit
        EXPECT_EQ(o.code, 0) << o.out.toStdString() << o.err.toStdString();
        EXPECT_EQ(OutcomeOf(QJsonDocument::fromJson(o.out.toUtf8()).object(), kOld), QStringLiteral("written"))
            << o.out.toStdString();
        EXPECT_TRUE(FlashFileHoldsTheImage(state.path(), kOld));
    }

    QFile::remove(running);
    EXPECT_TRUE(loop.waitForFinished(10000));
    QFile log(glances);
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    EXPECT_GE(QString::fromUtf8(log.readAll()).count(kCurrent), 4) << "the other program identified all along";
}

// A holder that never lets go: the update gives up once the wait is over, names
// no update it does not know of, and sends nothing; once the holder is gone it writes.
TEST_F(CliProcessTest, AHolderThatNeverLetsGoRefusesTheUpdateAfterTheWaitAlone)
{
    NodeDeviceLocks others(runtime.path().toStdString()); // where the demo units' locks are
    DeviceLockResult held = others.TryLock("sim:1", kOld.toStdString());
    ASSERT_TRUE(held.lock) << held.error;

    const QStringList update{QStringLiteral("--demo"), QStringLiteral("-v"), QStringLiteral("update"),
                             QStringLiteral("--serial"), kOld};
    QElapsedTimer waited;
    waited.start();
    const Outcome refused = Run(update);
    const qint64 ms = waited.elapsed();
    EXPECT_EQ(refused.code, 4);
    EXPECT_TRUE(refused.err.contains(kOld + QStringLiteral(" is in use by another program")))
        << refused.err.toStdString();
    EXPECT_TRUE(SentCommands(refused.err).empty()) << refused.err.toStdString();
    EXPECT_GE(ms, DeviceLocks::kDefaultWaitMs);
    EXPECT_LT(ms, 10 * DeviceLocks::kDefaultWaitMs) << "the wait is bounded";

    held.lock.reset();
    const Outcome written = Run(update);
    EXPECT_EQ(written.code, 0) << written.err.toStdString();
    EXPECT_TRUE(FlashFileHoldsTheImage(state.path(), kOld));
}

} // namespace
} // namespace tessaro
