#pragma once
// Simulated hidraw nodes under the program's own open/ioctl/close/fstat/flock: a
// library that links this ahead of the C library decides which paths are its
// nodes, hands back a real descriptor for each open (a socket) and answers the
// hidraw ioctls, the status and the lock of it, so that each open node is a
// character device to the program. Every other path and descriptor goes to the
// system unchanged.
#include <memory>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>

struct flock;

namespace tessaro::hidnode {

class Owner {
public:
    virtual ~Owner() = default;
    // Asked for every open. False: not a node of this owner. True: `fd` is the
    // descriptor to hand out (or -1 with `error` set), `node` what its calls are
    // for; it is let go when the descriptor is closed.
    virtual bool Open(const char* path, int flags, int* fd, int* error, std::shared_ptr<void>* node) = 0;
    // A hidraw ioctl on an open node: the result, or -1 with `error` set.
    virtual int Ioctl(const std::shared_ptr<void>& node, unsigned long request, void* arg, int* error) = 0;
    // fstat and flock on an open node: 0, or -1 with `error` set.
    virtual int Stat(const std::shared_ptr<void>& node, struct stat* st, int* error) = 0;
    virtual int Flock(const std::shared_ptr<void>& node, int operation, int* error) = 0;
    // fcntl's record locks (F_GETLK, F_SETLK, their open-file forms) on an open node:
    // 0, or -1 with `error` set.
    virtual int RecordLock(const std::shared_ptr<void>& node, int command, struct ::flock* range, int* error) = 0;
};

// Installed once, never removed: descriptors may outlive any test.
void SetOwner(Owner* owner);

// The system's calls, for the owner's own use (it must not re-enter itself).
int RealOpen(const char* path, int flags, mode_t mode = 0);
int RealClose(int fd);
// An ioctl request without its size bits, to match requests of any length.
constexpr unsigned long WithoutSize(unsigned long request)
{
    return request & ~(static_cast<unsigned long>(_IOC_SIZEMASK) << _IOC_SIZESHIFT);
}
int RealIoctl(int fd, unsigned long request, void* arg);
int RealFstat(int fd, struct stat* st);
int RealFlock(int fd, int operation);
int RealFcntl(int fd, int command, void* arg);

} // namespace tessaro::hidnode
