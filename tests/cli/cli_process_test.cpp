// tessaro-update-cli as scripts run it: a process against the demo devices, whose
// flash is kept in a fresh folder per test so that runs build on each other.
#include "update/image_resource.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

#include <gtest/gtest.h>

namespace tessaro {
namespace {

struct Outcome {
    int code = -1;
    QString out, err;
};

class CliProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(state.isValid()); }

    Outcome Run(const QStringList& args, const QString& fault = {})
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TESSARO_DEMO_STATE"), state.path());
        if (fault.isEmpty())
            env.remove(QStringLiteral("TESSARO_DEMO_FAULT"));
        else
            env.insert(QStringLiteral("TESSARO_DEMO_FAULT"), fault);
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(TESSARO_TEST_CLI), args);
        Outcome o;
        if (!p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit)
            return o;
        o.code = p.exitCode();
        o.out = QString::fromLocal8Bit(p.readAllStandardOutput());
        o.err = QString::fromLocal8Bit(p.readAllStandardError());
        return o;
    }

    QJsonObject RunJson(const QStringList& args, int expectedCode, const QString& fault = {})
    {
        const Outcome o = Run(args, fault);
        EXPECT_EQ(o.code, expectedCode) << o.err.toStdString();
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(o.out.toUtf8(), &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << o.out.toStdString();
        return doc.object();
    }

    QTemporaryDir state;
};

const QString kOld = QStringLiteral("TESSARO-DEMO-0001");
const QString kCurrent = QStringLiteral("TESSARO-DEMO-0002");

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

TEST_F(CliProcessTest, ListNamesTheTessarosInOrderAndNotTheKeyboard)
{
    const Outcome o = Run({QStringLiteral("--demo"), QStringLiteral("list")});
    EXPECT_EQ(o.code, 0) << o.err.toStdString();
    EXPECT_EQ(o.out.split(QLatin1Char('\n'), Qt::SkipEmptyParts), (QStringList{kOld, kCurrent}));
}

TEST_F(CliProcessTest, ListIdentifyJsonTellsWhichDeviceNeedsTheUpdate)
{
    const QJsonObject doc = RunJson({QStringLiteral("--demo"), QStringLiteral("list"), QStringLiteral("--identify"),
                                     QStringLiteral("--json")},
                                    0);
    const ImageHeader header = EmbeddedHeader();
    EXPECT_EQ(doc[QStringLiteral("image")].toString(), QString::fromStdString(ImageVersionLabel(header)));
    const QString biosText = QString::fromLatin1(
        reinterpret_cast<const char*>(header.bytes.data() + kBiosTextOffset),
        qstrnlen(reinterpret_cast<const char*>(header.bytes.data() + kBiosTextOffset), kBiosTextSize));
    const QJsonArray devices = doc[QStringLiteral("devices")].toArray();
    ASSERT_EQ(devices.size(), 2);
    const struct {
        QString serial, status;
        bool needsUpdate;
    } expected[] = {{kOld, QString(), true}, {kCurrent, QStringLiteral("Bios is up to date"), false}};
    for (int i = 0; i < 2; ++i) {
        const QJsonObject d = devices[i].toObject();
        EXPECT_EQ(d[QStringLiteral("serial")].toString(), expected[i].serial);
        EXPECT_TRUE(d[QStringLiteral("identified")].toBool());
        EXPECT_EQ(d[QStringLiteral("bootLoader")].toString(), QStringLiteral("v2.1"));
        EXPECT_EQ(d[QStringLiteral("bios")].toString() == DeviceVersion(header), !expected[i].needsUpdate);
        EXPECT_EQ(d[QStringLiteral("biosText")].toString(), biosText); // the old Bios keeps the image's text
        EXPECT_EQ(d[QStringLiteral("needsUpdate")].toBool(), expected[i].needsUpdate);
        EXPECT_EQ(d[QStringLiteral("status")].toString(), expected[i].status);
    }
}

TEST_F(CliProcessTest, UpdateWritesThenFindsTheBiosCurrentThenForceWritesAgain)
{
    const int blocks = ImageBlocks();
    ASSERT_GT(blocks, 0);
    const QString last = QStringLiteral("block %1/%1").arg(blocks);

    const Outcome first = Run({QStringLiteral("--demo"), QStringLiteral("update"), QStringLiteral("--serial"),
                               QStringLiteral("tessaro-demo-0001")});
    EXPECT_EQ(first.code, 0) << first.err.toStdString();
    EXPECT_TRUE(first.out.contains(QStringLiteral("block 1/%1\n").arg(blocks))) << first.out.toStdString();
    EXPECT_TRUE(first.out.contains(last + QLatin1Char('\n')));
    EXPECT_TRUE(first.out.contains(QStringLiteral("Bios is up to date")));

    const QJsonObject second = RunJson({QStringLiteral("--demo"), QStringLiteral("update"), QStringLiteral("--serial"),
                                        kOld, QStringLiteral("--json")},
                                       0);
    EXPECT_EQ(second[QStringLiteral("outcome")].toString(), QStringLiteral("skipped"));
    EXPECT_EQ(second[QStringLiteral("blocksWritten")].toInt(), 0);
    EXPECT_TRUE(second[QStringLiteral("message")].toString().contains(QStringLiteral("Bios is up to date")));

    const QJsonObject forced = RunJson({QStringLiteral("--demo"), QStringLiteral("update"), QStringLiteral("--serial"),
                                        kOld, QStringLiteral("--force"), QStringLiteral("--json")},
                                       0);
    EXPECT_EQ(forced[QStringLiteral("outcome")].toString(), QStringLiteral("written"));
    EXPECT_EQ(forced[QStringLiteral("blocksWritten")].toInt(), blocks);
    EXPECT_TRUE(forced[QStringLiteral("upToDate")].toBool());
}

TEST_F(CliProcessTest, RefusedWriteFailsWithTheStatusTextAndKeepsTheOldBios)
{
    const Outcome o = Run({QStringLiteral("--demo"), QStringLiteral("update"), QStringLiteral("--serial"), kOld},
                          QStringLiteral("write-refused"));
    EXPECT_EQ(o.code, 4);
    EXPECT_TRUE(o.err.contains(QStringLiteral("Error writing Flash: 0x80C3 (Wrong Crypt Code)"))) << o.err.toStdString();
    EXPECT_FALSE(o.out.contains(QStringLiteral("Bios is up to date")));

    const QJsonObject doc = RunJson({QStringLiteral("--demo"), QStringLiteral("list"), QStringLiteral("--identify"),
                                     QStringLiteral("--json")},
                                    0);
    EXPECT_TRUE(doc[QStringLiteral("devices")].toArray()[0].toObject()[QStringLiteral("needsUpdate")].toBool());
}

TEST_F(CliProcessTest, UpdateAllWritesTheOldDeviceAndSkipsTheCurrentOne)
{
    const QJsonObject doc = RunJson({QStringLiteral("--demo"), QStringLiteral("update"), QStringLiteral("--all"),
                                     QStringLiteral("--json")},
                                    0);
    const QJsonArray devices = doc[QStringLiteral("devices")].toArray();
    ASSERT_EQ(devices.size(), 2);
    EXPECT_EQ(devices[0].toObject()[QStringLiteral("serial")].toString(), kOld);
    EXPECT_EQ(devices[0].toObject()[QStringLiteral("outcome")].toString(), QStringLiteral("written"));
    EXPECT_EQ(devices[0].toObject()[QStringLiteral("blocksWritten")].toInt(), ImageBlocks());
    EXPECT_EQ(devices[1].toObject()[QStringLiteral("outcome")].toString(), QStringLiteral("skipped"));
    EXPECT_EQ(doc[QStringLiteral("written")].toInt(), 1);
    EXPECT_EQ(doc[QStringLiteral("current")].toInt(), 1);
}

TEST_F(CliProcessTest, WatchReportsEachDeviceOnceAndCountsThemWhenInterrupted)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TESSARO_DEMO_STATE"), state.path());
    env.remove(QStringLiteral("TESSARO_DEMO_FAULT"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TESSARO_TEST_CLI), {QStringLiteral("--demo"), QStringLiteral("watch"), QStringLiteral("--json")});
    ASSERT_TRUE(p.waitForStarted());
    QList<QJsonObject> lines;
    while (lines.size() < 2 && p.waitForReadyRead(30000)) {
        while (p.canReadLine())
            lines.append(QJsonDocument::fromJson(p.readLine()).object());
    }
    ASSERT_EQ(lines.size(), 2);
    ::kill(static_cast<pid_t>(p.processId()), SIGINT);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    while (p.canReadLine())
        lines.append(QJsonDocument::fromJson(p.readLine()).object());
    ASSERT_EQ(lines.size(), 3);
    QStringList outcomes{lines[0][QStringLiteral("outcome")].toString(), lines[1][QStringLiteral("outcome")].toString()};
    outcomes.sort();
    EXPECT_EQ(outcomes, (QStringList{QStringLiteral("skipped"), QStringLiteral("written")}));
    const QJsonObject summary = lines[2];
    EXPECT_TRUE(summary[QStringLiteral("summary")].toBool());
    EXPECT_EQ(summary[QStringLiteral("written")].toInt(), 1);
    EXPECT_EQ(summary[QStringLiteral("current")].toInt(), 1);
    EXPECT_EQ(summary[QStringLiteral("failed")].toInt(), 0);
    EXPECT_EQ(summary[QStringLiteral("stopped")].toInt(), 0);
}

TEST_F(CliProcessTest, DeviceChoiceAndUsageErrorsExplainThemselves)
{
    const struct {
        QStringList args;
        int code;
        const char* errPart;
    } cases[] = {
        {{QStringLiteral("--demo"), QStringLiteral("update"), QStringLiteral("--serial"), QStringLiteral("NOPE-9")},
         3,
         "No TESSARO device with serial \"NOPE-9\""},
        {{QStringLiteral("--demo"), QStringLiteral("update")}, 3, "name one with --serial"},
        {{QStringLiteral("--demo"), QStringLiteral("frobnicate")}, 2, "Usage: tessaro-update-cli"},
        {{QStringLiteral("list"), QStringLiteral("--force")}, 2, "Usage: tessaro-update-cli"},
        {{QStringLiteral("update"), QStringLiteral("--all"), QStringLiteral("--serial"), kOld}, 2, "exclude each other"},
        {{QStringLiteral("watch"), QStringLiteral("--all")}, 2, "does not belong"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const Outcome o = Run(c.args);
        EXPECT_EQ(o.code, c.code);
        EXPECT_TRUE(o.err.contains(QString::fromUtf8(c.errPart))) << o.err.toStdString();
        EXPECT_TRUE(o.out.isEmpty());
    }
}

} // namespace
} // namespace tessaro
