/*
 * Stands in front of the C library's open, close, ioctl, fstat, flock and fcntl, so that an Owner
 * can answer for the device nodes it provides while other descriptors reach the system. Opening
 * asks the Owner first and records the node it returns under its descriptor. Later calls look that
 * node up and pass it to the Owner, turning its error into errno. Without an Owner, calls go on to
 * the real functions.
 */
#include "hiddouble/hidraw_node.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>
#include <unordered_map>

namespace tessaro::hidnode {
namespace {

using OpenFn = int (*)(const char*, int, ...);
using CloseFn = int (*)(int);
using IoctlFn = int (*)(int, unsigned long, ...);
using FstatFn = int (*)(int, struct stat*);
using FlockFn = int (*)(int, int);
using FcntlFn = int (*)(int, int, ...);

template <typename F>
F Next(const char* name)
{
    // RTLD_NEXT finds the definition after this one in the search order. A plain lookup could
    // return the wrappers below, which would then call themselves.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// Null means that calls pass through. It is initialised at compile time, so calls made during the
// start-up of other code already find a valid value.
std::atomic<Owner*> owner{nullptr};

struct Table {
    std::mutex mutex;
    // Holds the Owner's nodes without knowing their type. Shared ownership lets a call in progress
    // keep its node while another thread closes the descriptor.
    std::unordered_map<int, std::shared_ptr<void>> nodes;
    // Which descriptors are nodes, readable without the lock: close() and ioctl()
    // on any other descriptor (a forked child's among them) never wait for it.
    static constexpr int kMarked = 1 << 16;
    std::atomic<bool> marked[kMarked] = {};
};

bool MaybeNode(const struct Table& t, int fd)
{
    // A "maybe" only: descriptors from 65536 up have no mark, so 70000 has to be looked up under
    // the lock, while -1 is ruled out at once.
    return fd >= Table::kMarked || (fd >= 0 && t.marked[fd].load(std::memory_order_acquire));
}

// Never destroyed: descriptors are closed by late callers at exit too.
Table& Nodes()
{
    static auto* table = new Table;
    return *table;
}

std::shared_ptr<void> Lookup(int fd)
{
    auto& t = Nodes();
    if (!MaybeNode(t, fd))
        return nullptr;
    std::lock_guard lock(t.mutex);
    const auto it = t.nodes.find(fd);
    // The pointer is copied while the lock is held; the caller then uses the node without it.
    return it == t.nodes.end() ? nullptr : it->second;
}

int OpenNode(const char* path, int flags, mode_t mode)
{
    if (Owner* o = owner.load(); o != nullptr && path != nullptr) {
        int fd = -1;
        int error = 0;
        std::shared_ptr<void> node;
        // False means that the path is not the Owner's, and the real open follows. True with a
        // negative descriptor is an open that the Owner made fail.
        if (o->Open(path, flags, &fd, &error, &node)) {
            if (fd < 0) {
                errno = error;
                return -1;
            }
            auto& t = Nodes();
            std::lock_guard lock(t.mutex);
            // The entry is made before the mark and under the lock, so a thread that sees the mark
            // also finds the node.
            t.nodes[fd] = std::move(node);
            if (fd < Table::kMarked)
                t.marked[fd].store(true, std::memory_order_release);
            return fd;
        }
    }
    return RealOpen(path, flags, mode);
}

mode_t ModeArg(int flags, va_list args)
{
    // The mode is passed only with these flags, and reading an argument that was not passed is
    // undefined. O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; a plain
    // test would take O_DIRECTORY for it.
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

} // namespace

void SetOwner(Owner* o)
{
    owner.store(o);
}

int RealOpen(const char* path, int flags, mode_t mode)
{
    // Looked up once, at the first call; the initialisation of a local static is thread-safe.
    static const auto fn = Next<OpenFn>("open");
    return fn(path, flags, mode);
}

int RealClose(int fd)
{
    static const auto fn = Next<CloseFn>("close");
    return fn(fd);
}

int RealIoctl(int fd, unsigned long request, void* arg)
{
    static const auto fn = Next<IoctlFn>("ioctl");
    return fn(fd, request, arg);
}

int RealFstat(int fd, struct stat* st)
{
    static const auto fn = Next<FstatFn>("fstat");
    return fn(fd, st);
}

int RealFlock(int fd, int operation)
{
    static const auto fn = Next<FlockFn>("flock");
    return fn(fd, operation);
}

int RealFcntl(int fd, int command, void* arg)
{
    static const auto fn = Next<FcntlFn>("fcntl");
    return fn(fd, command, arg);
}

} // namespace tessaro::hidnode

using namespace tessaro::hidnode;

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArg(flags, args);
    va_end(args);
    return OpenNode(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = ModeArg(flags, args);
    va_end(args);
    return OpenNode(path, flags, mode);
}

int close(int fd)
{
    std::shared_ptr<void> node; // let go outside the table's lock: the owner's clean-up may lock its own
    if (owner.load() != nullptr) {
        auto& t = Nodes();
        if (MaybeNode(t, fd)) {
            std::lock_guard lock(t.mutex);
            if (const auto it = t.nodes.find(fd); it != t.nodes.end()) {
                node = std::move(it->second);
                // Must come before the real close: after that, another thread's open may receive
                // the same number, and its new entry would be the one erased.
                t.nodes.erase(it);
            }
            if (fd < Table::kMarked)
                t.marked[fd].store(false, std::memory_order_release);
        }
    }
    const int r = RealClose(fd);
    node.reset();
    return r;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (Owner* o = owner.load(); o != nullptr) {
        if (auto node = Lookup(fd)) {
            int error = 0;
            // Results of zero or more go back unchanged, since hidraw requests may return a
            // length; only a negative one sets errno.
            const int r = o->Ioctl(node, request, arg, &error);
            if (r < 0)
                errno = error;
            return r;
        }
    }
    return RealIoctl(fd, request, arg);
}

namespace {

int StatNode(int fd, struct stat* st)
{
    if (Owner* o = owner.load(); o != nullptr && st != nullptr) {
        if (auto node = Lookup(fd)) {
            int error = 0;
            const int r = o->Stat(node, st, &error);
            if (r < 0)
                errno = error;
            return r;
        }
    }
    return RealFstat(fd, st);
}

} // namespace

// The C library's fstat, and the older entry points a sanitizer's interceptor may
// call instead (the version argument is the C library's own concern).
int fstat(int fd, struct stat* st)
{
    return StatNode(fd, st);
}

int fstat64(int fd, struct stat64* st)
{
    // The cast below treats the caller's buffer as a struct stat, so the build stops where the
    // sizes differ.
    static_assert(sizeof(struct stat64) == sizeof(struct stat), "a 64-bit system: one stat layout");
    return StatNode(fd, reinterpret_cast<struct stat*>(st));
}

int __fxstat(int, int fd, struct stat* st) // NOLINT(bugprone-reserved-identifier): glibc's own name
{
    return StatNode(fd, st);
}

int __fxstat64(int, int fd, struct stat64* st) // NOLINT(bugprone-reserved-identifier)
{
    return StatNode(fd, reinterpret_cast<struct stat*>(st));
}

int flock(int fd, int operation)
{
    if (Owner* o = owner.load(); o != nullptr) {
        if (auto node = Lookup(fd)) {
            int error = 0;
            const int r = o->Flock(node, operation, &error);
            if (r < 0)
                errno = error;
            return r;
        }
    }
    return RealFlock(fd, operation);
}

bool IsRecordLock(int command)
{
    switch (command) {
    case F_GETLK:
    case F_SETLK:
    case F_SETLKW:
#ifdef F_OFD_GETLK
    // The OFD commands are declared together and only under certain feature macros, so testing for
    // one covers the three.
    case F_OFD_GETLK:
    case F_OFD_SETLK:
    case F_OFD_SETLKW:
#endif
        return true;
    default: return false;
    }
}

// Record locks on a node go to its anchor, as flock does; every other command, and
// every other descriptor, to the system. Every command's argument fits a pointer.
int RecordLockOrReal(int fd, int command, void* arg, int (*real)(int, int, void*))
{
    // The command is checked before the lookup, so requests such as F_GETFL never touch the table.
    // The caller supplies real, which lets fcntl and fcntl64 share this routing and still fall
    // back to their own function.
    if (Owner* o = owner.load(); o != nullptr && IsRecordLock(command)) {
        if (auto node = Lookup(fd)) {
            int error = 0;
            // The word struct is needed, as the function flock hides the type of the same name.
            const int r = o->RecordLock(node, command, static_cast<struct ::flock*>(arg), &error);
            if (r < 0)
                errno = error;
            return r;
        }
    }
    return real(fd, command, arg);
}

int fcntl(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    void* arg = va_arg(args, void*);
    va_end(args);
    return RecordLockOrReal(fd, command, arg, RealFcntl);
}

int fcntl64(int fd, int command, ...)
{
    va_list args;
    va_start(args, command);
    void* arg = va_arg(args, void*);
    va_end(args);
    // The lookup of fcntl64 happens only when a call really falls through to the system. Capturing
    // nothing, the lambda converts to the plain function pointer that is expected.
    return RecordLockOrReal(fd, command, arg, [](int f, int c, void* a) {
        static const auto fn = Next<FcntlFn>("fcntl64");
        return fn(f, c, a);
    });
}

} // extern "C"
