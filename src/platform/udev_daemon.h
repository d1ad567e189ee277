#pragma once
// Whether a udev daemon runs, for the choice between its monitor and scanning.
// Without a daemon the monitor can be made but never delivers, and a stopped or
// crashed daemon (a container, a chroot) leaves its control socket behind, so the
// socket's presence says nothing: only a daemon listening on it counts.
#include <string>
#include <string_view>

namespace tessaro::hid {

// True when something listens on the control socket at `controlPath`: a connection
// to it is accepted, or, where we may not connect (the socket is root's alone), the
// system's table of Unix sockets has a listening one bound at that path.
bool UdevDaemonListens(const std::string& controlPath);

// Whether `table`, in the form of /proc/net/unix, has a listening socket bound at `path`.
bool ListeningInSocketTable(std::string_view table, std::string_view path);

} // namespace tessaro::hid
