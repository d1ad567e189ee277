// RunLoop's wait on POSIX: poll() over an eventfd (a pipe elsewhere) that Post and
// Quit write to, and the watched descriptors.
#include "common/run_loop.h"

#include "common/run_loop_parts.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/eventfd.h>
#endif

namespace tessaro {

struct RunLoop::Platform {
    int readFd = -1;
    int writeFd = -1;
};

RunLoop::RunLoop() : platform_(std::make_unique<Platform>()), current_(*this)
{
#ifdef __linux__
    platform_->readFd = platform_->writeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const bool made = platform_->readFd >= 0;
#else
    int fds[2];
    const bool made = pipe(fds) == 0;
    if (made) {
        for (int fd : fds) {
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        platform_->readFd = fds[0];
        platform_->writeFd = fds[1];
    }
#endif
    if (!made) {
        // Without its wake-up a loop would sleep through posted work: nothing can run.
        std::perror("internal error: the event loop's wake-up descriptor could not be made");
        std::abort();
    }
}

RunLoop::~RunLoop()
{
    close(platform_->readFd);
    if (platform_->writeFd != platform_->readFd)
        close(platform_->writeFd);
}

void RunLoop::Wake()
{
#ifdef __linux__
    const std::uint64_t one = 1;
    // A full counter (or pipe) already wakes the loop: a failed write loses nothing.
    [[maybe_unused]] auto n = write(platform_->writeFd, &one, sizeof one);
#else
    const char one = 1;
    [[maybe_unused]] auto n = write(platform_->writeFd, &one, sizeof one);
#endif
}

void RunLoop::Wait(Clock::time_point until, std::vector<std::shared_ptr<Waiter>>& ready)
{
    std::vector<pollfd> fds;
    std::vector<std::shared_ptr<Waiter>> polled;
    fds.push_back({platform_->readFd, POLLIN, 0});
    for (const auto& w : waiters_)
        if (w->active && !w->running) {
            fds.push_back({w->waitable, POLLIN, 0});
            polled.push_back(w);
        }

    int timeoutMs = -1;
    if (until != Clock::time_point::max()) {
        const auto left = until - Clock::now();
        // Rounded up, so a timer is never woken for before it is due and polled again at once.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        timeoutMs = ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    const int n = poll(fds.data(), fds.size(), timeoutMs);
    if (n <= 0)
        return; // timed out, or a signal: the pass goes on with what is due
    if (fds[0].revents & POLLIN) {
        char drain[64];
        while (read(platform_->readFd, drain, sizeof drain) > 0) {
        }
    }
    for (std::size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
            ready.push_back(polled[i - 1]);
}

} // namespace tessaro
