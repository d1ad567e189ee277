#pragma once
// Texts that keep the status panel's message readable beyond its one cut-off line.
#include "update/bios_updater.h"

#include <QDateTime>
#include <QString>

#include <string>

namespace tessaro {

// The status panel's text for a device the user may not open: short enough to be
// read whole there. Identification texts stay for real communication errors.
QString PermissionStatusText();

// How to give the user access to the device, a step a line: the udev rule where
// it is found now (installing it first when udev does not read it from there),
// loading it at the desktop, and the group plugdev for a user without a desktop
// seat.
QString PermissionFixLine();

// "Last update of <serial> at <yyyy-MM-dd HH:mm:ss>: <outcome>" in 8-bit text, on
// one line: a failure's step and status text are joined by a blank. A run that wrote
// or skipped adds the status it ended with ("Bios written: Bios is up to date").
std::string LastUpdateLine(const std::string& serialText, const QDateTime& when, const UpdateResult& result);

// "CPU <identity>, port <port>": the unit the window talks to, which its serial text
// may share with others. Empty until an identification has read the CPU identity.
QString UnitLine(const UnitIdentity& unit);

// The status panel's tooltip: the whole status text, the fix for a permission
// failure, the unit, and the last update's line, each that is there on a line of its own.
QString StatusToolTip(const QString& status, bool permissionDenied, const QString& unit, const QString& lastUpdate);

} // namespace tessaro
