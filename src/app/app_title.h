#pragma once
#include <QString>

namespace tessaro {

// The application title: the caption of the main window, of its taskbar entry and
// of the standard error box. Kept apart from QGuiApplication's display name, which
// Qt would append to the caption of every other window ("Debug — ...").
// Before it is set, the application name stands in.
QString ApplicationTitle();
void SetApplicationTitle(const QString& title);

} // namespace tessaro
