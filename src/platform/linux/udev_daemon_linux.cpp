#include "platform/udev_daemon.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessaro::hid {
namespace {

// The flag of a listening socket in the table's Flags column (__SO_ACCEPTCON).
constexpr unsigned long kAcceptingConnections = 0x10000;

// The socket table's text; empty when it cannot be read.
std::string SocketTable()
{
    std::ifstream in("/proc/net/unix");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

bool ListeningInSocketTable(std::string_view table, std::string_view path)
{
    // "Num: RefCount Protocol Flags Type St Inode Path", the path only where bound.
    while (!table.empty()) {
        const std::size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
        std::string_view field[7];
        bool whole = true;
        for (auto& f : field) {
            const std::size_t start = line.find_first_not_of(' ');
            if (start == std::string_view::npos) {
                whole = false;
                break;
            }
            line.remove_prefix(start);
            const std::size_t stop = line.find(' ');
            f = line.substr(0, stop);
            line = stop == std::string_view::npos ? std::string_view() : line.substr(stop);
        }
        if (!whole || line.size() < 2 || line[0] != ' ' || line.substr(1) != path)
            continue;
        const std::string flags(field[3]);
        char* rest = nullptr;
        const unsigned long value = std::strtoul(flags.c_str(), &rest, 16);
        if (rest != flags.c_str() && *rest == '\0' && (value & kAcceptingConnections) != 0)
            return true;
    }
    return false;
}

bool UdevDaemonListens(const std::string& controlPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (controlPath.empty() || controlPath.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, controlPath.data(), controlPath.size());

    // udevd's control socket is a datagram-sequence socket; a non-blocking connect
    // never waits on a daemon that does not accept.
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int error = connected == 0 ? 0 : errno;
    ::close(fd);
    switch (error) {
    case 0:
    case EAGAIN:     // its queue of connections is full: it is there, busy
    case EPROTOTYPE: // it listens with another kind of socket
        return true;
    case EACCES:
    case EPERM: // its socket is root's alone: ask the system whether one listens there
        return ListeningInSocketTable(SocketTable(), controlPath);
    default: // ECONNREFUSED: a socket nobody listens on, or no socket; ENOENT: nothing there
        return false;
    }
}

} // namespace tessaro::hid
