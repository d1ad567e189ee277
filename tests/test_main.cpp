// Test entry point: a QApplication exists for every test program, so tests of the
// device link (which needs an event loop) and of the windows share one main.
#include "platform/qt/qt_event_loop.h"

#include <QApplication>
#include <QTemporaryDir>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Updates take a per-device lock file in the runtime folder. Test programs run
    // side by side on the same simulated device names, so each gets a folder of its own.
    QTemporaryDir runtime;
    if (runtime.isValid()) {
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        qputenv("TESSARO_LOCK_DIR", runtime.path().toLocal8Bit());
        // Update records of the tests stay out of the user's own history.
        qputenv("XDG_DATA_HOME", (runtime.path() + QStringLiteral("/data")).toLocal8Bit());
    }
    QApplication app(argc, argv);
    tessaro::QtEventLoop loop;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
