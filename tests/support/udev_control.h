#pragma once
// What can stand at udev's control socket path: nothing, a daemon listening, or
// what a stopped daemon leaves behind (its socket, nobody listening), or a plain
// file. The backend takes the udev monitor only while something listens.
#include <filesystem>
#include <fstream>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tessaro::test {

class UdevControl {
public:
    enum class State { Absent, Listening, DeadSocket, PlainFile };

    explicit UdevControl(std::filesystem::path path) : path_(std::move(path)) {}
    ~UdevControl() { Set(State::Absent); }
    UdevControl(const UdevControl&) = delete;
    UdevControl& operator=(const UdevControl&) = delete;

    // False when the state could not be made.
    bool Set(State state)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        switch (state) {
        case State::Absent: return true;
        case State::PlainFile: return static_cast<bool>(std::ofstream(path_).put('\n'));
        case State::Listening:
        case State::DeadSocket: {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const std::string p = path_.string();
            if (p.size() >= sizeof address.sun_path)
                return false;
            p.copy(address.sun_path, p.size());
            fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
            const bool bound = fd_ >= 0 &&
                               ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            if (bound && state == State::Listening)
                return ::listen(fd_, 4) == 0;
            if (fd_ >= 0)
                ::close(fd_); // the socket's file stays, as a stopped daemon leaves it
            fd_ = -1;
            return bound;
        }
        }
        return false;
    }
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

} // namespace tessaro::test
