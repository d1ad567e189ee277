#pragma once
// A main window on simulated devices below hidapi (the seam rig), a fake clock
// and a settings file in a temporary folder, with the error box, the beep and
// the Ctrl key recorded.
#include "app/main_window.h"
#include "device/com_hid.h"
#include "diag/debug_window.h"
#include "diag/ide_window_finder.h"
#include "support/seam_rig.h"

#include <QComboBox>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tessaro::test {

struct FakeScreen : PlacementScreen {
    double ratio = 1.0; // device pixels per window pixel, as a scale factor sets it
    QSize DesktopSize() const override { return {1920, 1080}; }
    int PixelsPerInch() const override { return 96; }
    std::vector<QRect> Monitors() const override { return {QRect(0, 0, 1920, 1080)}; }
    double DevicePixelRatio() const override { return ratio; }
};

struct NoIde : IdeWindowFinder {
    bool present = false;
    bool IdeWindowPresent() override { return present; }
};

struct WindowRig : SeamRig {
    QTemporaryDir dir;
    FakeScreen screen;
    NoIde ide;
    TDebug debug;
    std::vector<std::string> errors;
    int beeps = 0;
    bool ctrl = false;
    std::vector<std::string> args;
    QDateTime now{QDate(2026, 12, 16), QTime(1, 2, 3)};
    std::filesystem::path settingsFile; // empty: beside the executable
    UpdateRecorder* recorder = nullptr;
    Clock* windowClock = nullptr; // null: the fake clock
    std::unique_ptr<TMain> window;

    std::filesystem::path IniPath() const
    {
        return std::filesystem::path(dir.path().toStdString()) / "Tessaro_Update.ini";
    }

    void WriteIni(const std::string& text) const { std::ofstream(IniPath(), std::ios::binary) << text; }
    std::string ReadIni() const
    {
        std::ifstream in(IniPath(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    TMain& Create()
    {
        MainServices s;
        auto backendCopy = backend;
        s.makeBackend = [backendCopy] { return backendCopy; };
        s.clock = windowClock ? windowClock : &clock;
        s.debug = &debug;
        s.exePath = std::filesystem::path(dir.path().toStdString()) / "tessaro-update";
        s.args = args;
        s.settingsFile = settingsFile;
        s.ideFinder = &ide;
        s.screen = &screen;
        s.errorBox = [this](const std::string& m) { errors.push_back(m); };
        s.ctrlDown = [this] { return ctrl; };
        s.beep = [this] { ++beeps; };
        s.now = [this] { return now; };
        s.recorder = recorder;
        window = std::make_unique<TMain>(*LoadImage(MakeSampleImage()).image, std::move(s));
        return *window;
    }

    // Shows the window and waits for the device link's first list.
    TMain& Open()
    {
        if (!window)
            Create();
        window->show();
        EXPECT_TRUE(QTest::qWaitFor([this] { return window->ComHid != nullptr; }, 2000));
        Pump();
        return *window;
    }

    QStringList Items() const
    {
        QStringList l;
        for (int i = 0; i < window->ui.cbHid->count(); ++i)
            l << window->ui.cbHid->itemText(i);
        return l;
    }
    QString Status() const { return window->ui.sBar->StatusText(); }
    QColor Led() const { return window->ui.LED1->ShownColor(); }
    QString StatusTip() const { return window->ui.sBar->StatusToolTip(); }
    QString LedTip() const { return window->ui.LED1->toolTip(); }
};

// The whole sample image went into the device's flash.
inline bool FlashIsWritten(const sim::TessaroModel& m)
{
    const auto image = MakeSampleImage();
    return std::equal(image.begin(), image.end(), m.Flash().begin() + 0x2000);
}

inline const QColor kRed{255, 0, 0}, kYellow{255, 255, 0}, kLime{0, 255, 0};

} // namespace tessaro::test
