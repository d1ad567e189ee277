#pragma once
// The udev monitors of a stand-in for libudev: each one an eventfd that stays
// readable while events wait, as the netlink socket of a real monitor does. The
// stand-in holds its own lock around every call.
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace tessaro::udevdouble {

struct Event {
    std::string action; // "add" or "remove"
    std::string node;
};

struct Monitor {
    int fd = -1;
    std::deque<Event> events;
};

class Monitors {
public:
    Monitor* Open();
    void Close(Monitor* monitor);
    // Every monitor receives the event.
    void Announce(const char* action, const std::string& node);
    void Clear();
    // The oldest waiting event; with none the fd is drained, so it stops being readable.
    std::optional<Event> Take(Monitor& monitor);

private:
    std::vector<Monitor*> monitors_;
};

} // namespace tessaro::udevdouble
