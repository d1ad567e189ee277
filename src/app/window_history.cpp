#include "app/window_history.h"

#include "common/debug_log.h"
#include "platform/thread_post.h"

#include <cstdio>
#include <cstdlib>

namespace tessaro {

records::RecorderSetup WindowHistorySetup(bool demo, const ImageHeader& image, const std::string& toolVersion,
                                          DebugLog& debug, ThreadPost& toUi)
{
    records::RecorderSetup history;
    history.file = records::HistoryFilePath(demo);
    history.toolVersion = toolVersion;
    history.imageVersion = ImageVersionLabel(image);
    if (const char* server = std::getenv("TESSARO_HISTORY_SERVER"))
        history.server = server;
    history.required = records::HistoryRequiredByEnvironment();
    history.warn = [&debug, &toUi](const std::string& text) {
        std::fprintf(stderr, "tessaro-update: warning: %s\n", text.c_str());
        toUi.Post([&debug, line = "History: " + text] { debug.AddLine(line); });
    };
    return history;
}

} // namespace tessaro
