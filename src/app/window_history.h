#pragma once
// The history of update attempts as the window's programs keep it, on Linux and on
// Windows alike.
#include "records/store_recorder.h"
#include "update/firmware_image.h"

#include <string>

namespace tessaro {

class DebugLog;
class ThreadPost;

// Every update attempt is kept, demo runs' in a file of their own; a server is
// named by TESSARO_HISTORY_SERVER. The server sender warns from a thread of its
// own: each warning goes to standard error and, through `toUi` (the window's
// thread), as a "History: " line to `debug`.
records::RecorderSetup WindowHistorySetup(bool demo, const ImageHeader& image, const std::string& toolVersion,
                                          DebugLog& debug, ThreadPost& toUi);

} // namespace tessaro
