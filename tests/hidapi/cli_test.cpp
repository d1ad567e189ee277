// The shipped command-line program on the seam below hidapi, preloaded ahead of
// the system's libudev and C library.
#include "double_rig.h"

#include <QProcess>

namespace tessaro::test {
namespace {

TEST(CliOnHidStandIn, ListsTheDevicesOfTheRealBackend)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(TESSARO_HID_DOUBLE_LIB));
    env.insert(QStringLiteral("TESSARO_HID_DOUBLE"), QStringLiteral("tessaro=3,other=5"));
    // A sanitizer runtime would otherwise insist on coming first.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TESSARO_TEST_CLI), {QStringLiteral("list")});
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    EXPECT_EQ(QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts),
              (QStringList{QStringLiteral("DOUBLE-000"), QStringLiteral("DOUBLE-001"), QStringLiteral("DOUBLE-002")}));
}

} // namespace
} // namespace tessaro::test
