#include "app/ui/window_frame.h"

#include <QPalette>
#include <QWidget>

namespace tessaro {

void SetupMainWindowFrame(QWidget& window)
{
    // CustomizeWindowHint turns off the default decorations, so only the hints
    // listed here appear: no minimise or maximise box.
    window.setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::CustomizeWindowHint);
    window.setFixedSize(kMainClientWidth, kMainClientHeight);

    // The platform palette's Window role is the system's button-face colour.
    window.setBackgroundRole(QPalette::Window);
    window.setAutoFillBackground(true);
}

} // namespace tessaro
