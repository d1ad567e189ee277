#pragma once
// Texts of the main window beyond the core's status texts: what keeps the status
// panel's message readable beyond its one cut-off line. No toolkit: every view shows
// the same words.
#include "update/bios_updater.h"

#include <string>

namespace tessaro {

// A local wall-clock time, as the last update's line names it.
struct LocalTime {
    int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
LocalTime LocalTimeNow();

// The status panel's text for a device the user may not open: short enough to be
// read whole there. Identification texts stay for real communication errors.
std::string PermissionStatusText();

// How to give the user access to the device, a step a line (UTF-8: it names files
// and the user): the udev rule where it is found now (installing it first when udev
// does not read it from there), loading it at the desktop, and the group plugdev for
// a user without a desktop seat.
std::string PermissionFixText();

// "Last update of <serial> at <yyyy-MM-dd HH:mm:ss>: <outcome>" in 8-bit text, on
// one line: a failure's step and status text are joined by a blank. A run that wrote
// or skipped adds the status it ended with ("Bios written: Bios is up to date").
std::string LastUpdateLine(const std::string& serialText, const LocalTime& when, const UpdateResult& result);

// "CPU <identity>, port <port>": the unit the window talks to, which its serial text
// may share with others. Empty until an identification has read the CPU identity.
std::string UnitLine(const UnitIdentity& unit);

// The status panel's hint (UTF-8), each part that is there on a line of its own: the
// whole status text (8-bit), the fix for a permission failure, the unit, and the last
// update's line (8-bit).
std::string StatusHint(const std::string& status, bool permissionDenied, const std::string& unit,
                       const std::string& lastUpdate);

} // namespace tessaro
