/*
 * Ties each monitor's event queue to an eventfd, so a poller wakes when something has been queued
 * or lost. Announce and Overrun add to the counter, and a Take that finds the queue empty resets
 * it. Open keeps the pointer it hands out, so a monitor must end through Close.
 */
#include "hiddouble/udev_monitors.h"

#include "hiddouble/hidraw_node.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace tessaro::udevdouble {

Monitor* Monitors::Open()
{
    auto* monitor = new Monitor;
    monitor->fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    monitors_.push_back(monitor);
    return monitor;
}

void Monitors::Close(Monitor* monitor)
{
    std::erase(monitors_, monitor);
    hidnode::RealClose(monitor->fd);
    delete monitor;
}

void Monitors::Announce(const char* action, const std::string& node)
{
    for (Monitor* m : monitors_) {
        m->events.push_back({action, node});
        const std::uint64_t one = 1;
        (void)!write(m->fd, &one, sizeof one);
    }
}

void Monitors::Clear()
{
    for (Monitor* m : monitors_) {
        m->events.clear();
        m->overrun = false;
    }
}

void Monitors::Overrun()
{
    for (Monitor* m : monitors_) {
        m->events.clear();
        m->overrun = true;
        const std::uint64_t one = 1;
        (void)!write(m->fd, &one, sizeof one);
    }
}

std::optional<Event> Monitors::Take(Monitor& monitor)
{
    if (monitor.events.empty()) {
        // One read zeroes the whole count: after three announced events, the fourth Take quiets
        // the fd. On a zero count the non-blocking read fails at once.
        std::uint64_t count = 0;
        (void)!read(monitor.fd, &count, sizeof count);
        return std::nullopt;
    }
    Event event = std::move(monitor.events.front());
    monitor.events.pop_front();
    return event;
}

} // namespace tessaro::udevdouble
