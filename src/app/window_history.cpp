#include "app/window_history.h"

#include <cstdio>
#include <cstdlib>

namespace tessaro {

records::RecorderSetup WindowHistorySetup(bool demo, const ImageHeader& image, const std::string& toolVersion,
                                          std::function<void(const std::string&)> log)
{
    records::RecorderSetup history;
    history.file = records::HistoryFilePath(demo);
    history.toolVersion = toolVersion;
    history.imageVersion = ImageVersionLabel(image);
    if (const char* server = std::getenv("TESSARO_HISTORY_SERVER"))
        history.server = server;
    history.required = records::HistoryRequiredByEnvironment();
    history.warn = [log = std::move(log)](const std::string& text) {
        std::fprintf(stderr, "tessaro-update: warning: %s\n", text.c_str());
        log("History: " + text);
    };
    return history;
}

} // namespace tessaro
