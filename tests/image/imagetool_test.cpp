#include "update/firmware_image.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "image_file.h"

namespace tessaro {
namespace {

struct ToolRun {
    int exitCode = -1;
    QString out;
    QString err;
};

class ImageTool : public ::testing::Test {
protected:
    ToolRun Run(const QStringList& args)
    {
        QProcess process;
        process.start(QStringLiteral(TESSARO_TEST_IMAGETOOL), args);
        ToolRun run;
        if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit)
            return run;
        run.exitCode = process.exitCode();
        run.out = QString::fromUtf8(process.readAllStandardOutput());
        run.err = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

    QString PathOf(const char* name) const { return dir_.filePath(QString::fromLatin1(name)); }

    static bool WriteBytes(const QString& path, const std::vector<std::uint8_t>& bytes)
    {
        QFile file(path);
        return file.open(QIODevice::WriteOnly) &&
               file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) ==
                   static_cast<qint64>(bytes.size());
    }

    QTemporaryDir dir_;
};

TEST_F(ImageTool, SampleMatchesLibrarySampleAndHeaderShowsIt)
{
    const QString out = PathOf("sample.bin");
    ASSERT_EQ(Run({"sample", out}).exitCode, 0);
    EXPECT_EQ(ReadTestFile(out.toStdString()), MakeSampleImage());

    const ToolRun header = Run({"header", out});
    ASSERT_EQ(header.exitCode, 0) << header.err.toStdString();
    EXPECT_TRUE(header.out.contains("version: v1.3\n"));
    EXPECT_TRUE(header.out.contains("end offset: 0x00463C\n"));
    EXPECT_TRUE(header.out.contains("bios text: TESSARO BIOS\n"));
    EXPECT_TRUE(header.out.contains("header: 00 00 00 00 01 03 00 00 3C 46 00 00"));
}

TEST_F(ImageTool, ScrambleHidesPlainHeaderSoItDescramblesBack)
{
    auto image = MakeSyntheticImage(0x500, 0, 0, 0, "", 1234);
    std::array<std::uint8_t, kHeaderSize> plain{};
    plain[4] = 0x02;
    plain[5] = 0x1F;
    plain[8] = 0x00;
    plain[9] = 0x25;
    std::copy(plain.begin(), plain.end(), image.begin() + kScrambledHeaderOffset);
    const QString in = PathOf("plain.bin");
    const QString out = PathOf("scrambled.bin");
    ASSERT_TRUE(WriteBytes(in, image));

    ASSERT_EQ(Run({"scramble", in, out}).exitCode, 0);
    const auto scrambled = ReadTestFile(out.toStdString());
    ASSERT_EQ(scrambled.size(), image.size());
    EXPECT_EQ(DescrambleHeader(scrambled).bytes, plain);
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + kScrambledHeaderOffset, scrambled.begin()));
    EXPECT_EQ(ReadTestFile(in.toStdString()), image); // input untouched
}

// A second scramble would bury the header under another layer: refused, nothing
// written, unless forced.
TEST_F(ImageTool, ScrambleRefusesAnImageThatIsScrambledAlready)
{
    const QString in = PathOf("sample.bin");
    const QString out = PathOf("twice.bin");
    ASSERT_TRUE(WriteBytes(in, MakeSampleImage()));

    const ToolRun refused = Run({"scramble", in, out});
    EXPECT_EQ(refused.exitCode, 1);
    EXPECT_TRUE(refused.err.contains("looks scrambled already")) << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains("version v1.3, end offset 0x00463C")) << refused.err.toStdString();
    EXPECT_TRUE(refused.err.contains("--force")) << refused.err.toStdString();
    EXPECT_FALSE(QFile::exists(out));

    const ToolRun forced = Run({"scramble", "--force", in, out});
    ASSERT_EQ(forced.exitCode, 0) << forced.err.toStdString();
    EXPECT_NE(DescrambleHeader(ReadTestFile(out.toStdString())).EndOffset(), kSampleEndOffset);
    EXPECT_EQ(ReadTestFile(in.toStdString()), MakeSampleImage());
}

TEST_F(ImageTool, HelpGoesToStandardOutputAndSucceeds)
{
    for (const char* flag : {"--help", "-h"}) {
        const ToolRun run = Run({flag});
        EXPECT_EQ(run.exitCode, 0) << flag;
        EXPECT_TRUE(run.out.startsWith("usage: tessaro-imagetool")) << run.out.toStdString();
        EXPECT_TRUE(run.err.isEmpty()) << run.err.toStdString();
    }
}

// An image whose header was never scrambled, or scrambled with other keys, shows an
// end offset outside the image: header says so, still shows what it found, and fails
// so that a script preparing an image stops there.
TEST_F(ImageTool, HeaderWarnsWhenTheEndOffsetDoesNotFitTheImage)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> image;
        bool warns;
    };
    const Case cases[] = {
        {"sample", MakeSampleImage(), false},
        {"end at the image's last byte", MakeSyntheticImage(0x500, 1, 0, kImageFlashOffset + 0x500, "", 7), false},
        {"end one past the image", MakeSyntheticImage(0x500, 1, 0, kImageFlashOffset + 0x501, "", 7), true},
        {"end at the flash start", MakeSyntheticImage(0x500, 1, 0, kImageFlashOffset, "", 7), true},
        {"other keys", MakeSyntheticImage(0x500, 1, 0, kImageFlashOffset + 0x400, "", 7, 0x11, 0x22), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = PathOf("image.bin");
        ASSERT_TRUE(WriteBytes(path, c.image));
        const ToolRun run = Run({"header", path});
        EXPECT_EQ(run.exitCode, c.warns ? 1 : 0);
        EXPECT_TRUE(run.out.contains("end offset: ")) << run.out.toStdString();
        EXPECT_EQ(run.err.contains("warning: end offset"), c.warns) << run.err.toStdString();
        if (c.warns) {
            EXPECT_TRUE(run.err.contains("likely not scrambled, or scrambled with other keys"))
                << run.err.toStdString();
        }
    }
}

TEST_F(ImageTool, RejectsBadArgumentsAndShortFiles)
{
    const QString shortFile = PathOf("short.bin");
    ASSERT_TRUE(WriteBytes(shortFile, std::vector<std::uint8_t>(kMinImageSize - 1, 0)));
    const QString out = PathOf("out.bin");

    struct Case {
        QStringList args;
        int exitCode;
        const char* message;
    };
    const Case cases[] = {
        {{}, 2, "usage:"},
        {{"scramble", shortFile}, 2, "usage:"},
        {{"scramble", "--fast", shortFile, out}, 2, "usage:"},
        {{"unknown", out}, 2, "usage:"},
        {{"scramble", shortFile, out}, 1, "is too short (287 bytes, at least 288 needed)"},
        {{"header", shortFile}, 1, "is too short (287 bytes, at least 288 needed)"},
        {{"header", PathOf("missing.bin")}, 1, "cannot open"},
        {{"sample", PathOf("no-such-dir/sample.bin")}, 1, "cannot write"},
    };
    for (const Case& c : cases) {
        const ToolRun run = Run(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.args.join(' ').toStdString();
        EXPECT_TRUE(run.err.contains(QString::fromLatin1(c.message))) << run.err.toStdString();
    }
    EXPECT_FALSE(QFile::exists(out));
}

} // namespace
} // namespace tessaro
