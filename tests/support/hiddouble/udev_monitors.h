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
    std::string action; // "add", "remove" or "change"
    std::string node;
};

struct Monitor {
    int fd = -1;
    std::deque<Event> events;
    bool overrun = false; // events were lost: the next receive fails
};

class Monitors {
public:
    Monitor* Open();
    void Close(Monitor* monitor);
    // Every monitor receives the event.
    void Announce(const char* action, const std::string& node);
    void Clear();
    // Loses the queued events of every monitor, as an overrun socket buffer does.
    void Overrun();
    // The oldest waiting event; with none the fd is drained, so it stops being readable.
    std::optional<Event> Take(Monitor& monitor);

private:
    std::vector<Monitor*> monitors_;
};

} // namespace tessaro::udevdouble
