// Windows ends a session with window messages, which Qt turns into a close of the
// window; no signals to watch here.
#include "app/session_signals.h"

#include "app/main_window.h"

namespace tessaro {

SessionEndSignals::SessionEndSignals(QObject* parent) : QObject(parent) {}
SessionEndSignals::~SessionEndSignals() = default;
void SessionEndSignals::Drain() {}

void CloseOnSessionEnd(TMain& window)
{
    (void)window;
}

} // namespace tessaro
