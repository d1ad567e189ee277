#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/debug_log.h"
#include "diag/ide_window_finder.h"

namespace tessaro {

// The file name of a path: the part after the last '/', '\' or ':'.
std::string ExeFileName(std::string_view exePath);

// The executable's file name with its extension replaced by the image version,
// "%1x%1x%1x.exe" in upper case with 0 as third number: Update.exe with 0x01, 0x0A
// gives Update1A0.exe; a name without '.' gets the suffix appended.
std::string PackagedFileName(std::string_view exePath, std::uint8_t major, std::uint8_t minor);

// True when args (the arguments after the program name) are exactly one argument
// whose whole text is the access code set at build time.
bool IsDeveloperArgument(const std::vector<std::string>& args);

// Copies the executable to "dist/<packagedName>" under the current working
// directory, replacing an existing file. If that path is a folder, the copy goes
// inside it under the executable's own name. "dist" is never created. Returns
// whether a copy was written; the developer mode itself ignores the outcome.
bool CopyToDist(const std::string& exePath, const std::string& packagedName);

// The developer mode, run first thing when the main window is shown. When args
// hold the access code and the development environment is running (checked in
// that order), it shows the debug window, logs the packaged file name and copies
// the executable into "dist". Returns whether the mode applied.
bool RunDeveloperPackaging(const std::vector<std::string>& args, const std::string& exePath, std::uint8_t major,
                           std::uint8_t minor, IdeWindowFinder& finder, DebugLog& log,
                           const std::function<void()>& showDebugWindow);

} // namespace tessaro
