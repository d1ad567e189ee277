/*
 * Turns SIGTERM and SIGHUP into a call of `EndSession` on the window's thread. The handler writes
 * one byte to a pipe, the notifier wakes `Drain`, and `Received` carries the number on. The
 * descriptor and the previous handlers are global because a signal handler is given no object.
 */
#include "app/session_signals.h"

#include "app/main_window.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

namespace tessaro {
namespace {

const int kSignals[] = {SIGTERM, SIGHUP};
std::atomic<int> g_writeFd{-1};
struct sigaction g_previous[std::size(kSignals)];

extern "C" void OnSessionSignal(int signal)
{
    // Async-signal-safe: one write to a non-blocking pipe. A full pipe already holds
    // a signal the window has yet to see.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    const int fd = g_writeFd.load();
    if (fd >= 0) [[maybe_unused]]
        auto n = ::write(fd, &number, 1);
    // The interrupted code may be about to read `errno`, which the write can change.
    errno = saved;
}

} // namespace

SessionEndSignals::SessionEndSignals(QObject* parent) : QObject(parent)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning("cannot watch for SIGTERM and SIGHUP: %s", std::strerror(errno));
        // `readFd_` stays -1, which tells the destructor that no handler was installed.
        return;
    }
    readFd_ = fds[0];
    writeFd_ = fds[1];
    // Set before the handlers are installed, so that a signal arriving at once finds the pipe.
    g_writeFd = writeFd_;
    notifier_ = new QSocketNotifier(readFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { Drain(); });
    struct sigaction action {};
    action.sa_handler = OnSessionSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &action, &g_previous[i]);
}

SessionEndSignals::~SessionEndSignals()
{
    if (readFd_ < 0)
        return;
    // Handlers go back first and the descriptors are closed last, so a late signal does not write
    // to a closed or reused number.
    for (std::size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &g_previous[i], nullptr);
    g_writeFd = -1;
    ::close(readFd_);
    ::close(writeFd_);
}

// Reads until the pipe is empty; the non-blocking end then returns -1 and ends the loop.
void SessionEndSignals::Drain()
{
    unsigned char numbers[16];
    ssize_t n;
    while ((n = ::read(readFd_, numbers, sizeof numbers)) > 0)
        for (ssize_t i = 0; i < n; ++i)
            emit Received(numbers[i]);
}

void CloseOnSessionEnd(TMain& window)
{
    auto* watcher = new SessionEndSignals(&window);
    QObject::connect(watcher, &SessionEndSignals::Received, &window, [&window] { window.EndSession(); });
}

} // namespace tessaro
