#include "diag/dev_packaging.h"

#include "build_config.h"
#include "diag/debug_window.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using tessaro::PackagedFileName;
using tessaro::RunDeveloperPackaging;

struct NameCase {
    const char* exePath;
    std::uint8_t major;
    std::uint8_t minor;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NameCase.
void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << c.exePath << " -> " << c.expected;
}

class PackagedName : public ::testing::TestWithParam<NameCase> {};

TEST_P(PackagedName, CarriesImageVersion)
{
    const NameCase& c = GetParam();
    EXPECT_EQ(PackagedFileName(c.exePath, c.major, c.minor), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Names, PackagedName,
                         ::testing::Values(NameCase{"C:\\Tools\\Update.exe", 0x01, 0x0A, "Update1A0.exe"},
                                           NameCase{"/opt/tools/my.tool.exe", 0x01, 0x0A, "my.tool1A0.exe"},
                                           NameCase{"/opt/tools/Update", 0x01, 0x0A, "Update1A0.exe"},
                                           NameCase{"D:Update.exe", 0x1F, 0x00, "Update1F00.exe"},
                                           NameCase{"/opt/v1.2/Update", 0x02, 0xFF, "Update2FF0.exe"},
                                           NameCase{"Update.EXE", 0x00, 0x00, "Update000.exe"}));

class FakeFinder final : public tessaro::IdeWindowFinder {
public:
    bool present = true;
    // Counts the searches, so a test can prove that none took place.
    int asked = 0;
    bool IdeWindowPresent() override
    {
        ++asked;
        return present;
    }
};

// Runs each case in its own working directory with a stand-in executable.
class DeveloperPackaging : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(work_.isValid());
        oldCwd_ = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(work_.path()));
        ASSERT_TRUE(QDir().mkpath("bin"));
        exePath_ = work_.filePath("bin/Update.exe").toStdString();
        WriteFile(QString::fromStdString(exePath_), "new build");
    }
    // The working directory belongs to the whole process. It is put back before work_ is
    // destroyed, because some platforms cannot remove a directory that is still current.
    void TearDown() override { QDir::setCurrent(oldCwd_); }

    // A failed ASSERT_TRUE leaves only this helper, and the calling test runs on. The file is
    // closed on return, so its content is complete before packaging reads it.
    static void WriteFile(const QString& path, const QByteArray& content)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    // A file that cannot be opened reads as empty, so a missing copy fails the comparison with the
    // expected content.
    static QByteArray ReadFile(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    bool Run(const std::vector<std::string>& args)
    {
        return RunDeveloperPackaging(args, exePath_, 0x01, 0x0A, finder_, debug_, [this] { debug_.show(); });
    }

    QTemporaryDir work_;
    QString oldCwd_;
    std::string exePath_;
    FakeFinder finder_;
    TDebug debug_;
};

TEST_F(DeveloperPackaging, CopiesIntoDistUnderVersionedName)
{
    ASSERT_TRUE(QDir().mkdir("dist"));
    EXPECT_TRUE(Run({TESSARO_ACCESS_CODE}));
    EXPECT_TRUE(debug_.isVisible());
    EXPECT_EQ(debug_.Lines(), std::vector<std::string>{"Update1A0.exe"});
    EXPECT_EQ(ReadFile("dist/Update1A0.exe"), "new build");
}

// A name outside plain ASCII: the log line and the copy carry the same name.
TEST_F(DeveloperPackaging, LogShowsTheNameOfTheCopy)
{
    ASSERT_TRUE(QDir().mkdir("dist"));
    exePath_ = work_.filePath(QString::fromUtf8("bin/T\u00EBst \u0416.exe")).toStdString();
    WriteFile(QString::fromStdString(exePath_), "new build");
    ASSERT_TRUE(Run({TESSARO_ACCESS_CODE}));
    const QString name = QString::fromUtf8("T\u00EBst \u04161A0.exe");
    // Text is compared here because Lines returns Windows-1252 bytes, which have no code for
    // U+0416.
    EXPECT_EQ(debug_.Text(), name);
    EXPECT_EQ(QDir("dist").entryList(QDir::Files), QStringList{name});
}

// The return value, the window and the logged name are the same as after a successful copy; only
// the absent folder tells the two apart.
TEST_F(DeveloperPackaging, MissingDistIsNotCreated)
{
    EXPECT_TRUE(Run({TESSARO_ACCESS_CODE}));
    EXPECT_TRUE(debug_.isVisible());
    EXPECT_EQ(debug_.Lines(), std::vector<std::string>{"Update1A0.exe"});
    EXPECT_FALSE(QFileInfo::exists("dist"));
}

TEST_F(DeveloperPackaging, ReplacesExistingCopy)
{
    ASSERT_TRUE(QDir().mkdir("dist"));
    // The old content is 25 bytes and the new one 9, so a copy that overwrote without truncating
    // would leave a visible tail.
    WriteFile("dist/Update1A0.exe", "an older and longer build");
    Run({TESSARO_ACCESS_CODE});
    EXPECT_EQ(ReadFile("dist/Update1A0.exe"), "new build");
}

TEST_F(DeveloperPackaging, TargetFolderTakesCopyUnderOwnName)
{
    // Here a folder already has the target's name, so the copy goes inside it and keeps the
    // source's file name.
    ASSERT_TRUE(QDir().mkpath("dist/Update1A0.exe"));
    Run({TESSARO_ACCESS_CODE});
    EXPECT_EQ(ReadFile("dist/Update1A0.exe/Update.exe"), "new build");
}

TEST_F(DeveloperPackaging, NoIdeWindowLeavesNoTrace)
{
    ASSERT_TRUE(QDir().mkdir("dist"));
    finder_.present = false;
    EXPECT_FALSE(Run({TESSARO_ACCESS_CODE}));
    EXPECT_FALSE(debug_.isVisible());
    EXPECT_TRUE(debug_.Lines().empty());
    EXPECT_TRUE(QDir("dist").isEmpty());
}

TEST_F(DeveloperPackaging, WrongArgumentsLeaveNoTrace)
{
    ASSERT_TRUE(QDir().mkdir("dist"));
    const std::string code = TESSARO_ACCESS_CODE;
    const std::vector<std::vector<std::string>> wrong = {
        {},           {code, code}, {code, "x"},  {"0" + code},     {"+" + code},
        {"-" + code}, {code + " "}, {" " + code}, {code.substr(1)}, {""},
    };
    for (const auto& args : wrong) {
        SCOPED_TRACE(::testing::PrintToString(args));
        EXPECT_FALSE(Run(args));
    }
    // The argument is checked before the desktop is searched.
    EXPECT_EQ(finder_.asked, 0);
    EXPECT_FALSE(debug_.isVisible());
    EXPECT_TRUE(debug_.Lines().empty());
    EXPECT_TRUE(QDir("dist").isEmpty());
}

} // namespace
