#include "app/ui/main_form.h"
#include "app/ui/window_frame.h"
#include "pixel_helpers.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

namespace tessaro {
namespace {

// Renders the window as an identified, up-to-date device shows it and keeps the
// picture for a check by eye against the design.
TEST(MainWindowPicture, RendersTheIdentifiedState)
{
    QWidget window;
    SetupMainWindowFrame(window);
    TMainForm form;
    form.SetupUi(window);
    window.setWindowTitle(QStringLiteral("TESSARO - Update v1.3.0"));
    form.LabBiosVersion->setText(QStringLiteral("v1.3"));
    form.cbHid->addItem(QStringLiteral("TESSARO-0001"));
    form.cbHid->setCurrentIndex(0);
    form.LabSDBoot->setText(QStringLiteral("v1.0"));
    form.LabSDBios->setText(QStringLiteral("v1.3"));
    form.LabBiosInfo->setText(QStringLiteral("TESSARO Bios"));
    form.LED1->SetColorOn(QColor(0, 255, 0));
    form.LED1->SetActive(true);
    form.ButStart->setEnabled(true);
    form.sBar->SetStatusText(QStringLiteral("Bios is up to date"));
    form.pBar->SetPosition(50);

    const QImage image = test::Render(window);
    ASSERT_EQ(image.size(), QSize(349, 186));

    // LED centre and both ends of the half-full bar, in window coordinates.
    EXPECT_EQ(image.pixelColor(160 + 8, 48 + 28 + 8), QColor(0, 255, 0));
    EXPECT_EQ(image.pixelColor(253, 167 + 9), QColor(0, 0, 128));
    EXPECT_EQ(image.pixelColor(253 + 46, 167 + 9), QColor(0, 0, 255));
    EXPECT_FALSE(test::Blueish(image.pixelColor(253 + 60, 167 + 9)));

    const QString file = QStringLiteral(TESSARO_SCREENSHOT_FILE);
    ASSERT_TRUE(QDir().mkpath(QFileInfo(file).absolutePath()));
    EXPECT_TRUE(image.save(file, "PNG")) << file.toStdString();
}

} // namespace
} // namespace tessaro
