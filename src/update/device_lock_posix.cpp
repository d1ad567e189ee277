#include "update/device_lock_posix.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaro {
namespace {

constexpr std::size_t kReadablePartMax = 64;
// Never blocks: a FIFO planted under a name opens at once, and a terminal does not
// become ours.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
// Each retry means another process removed the lock file between our open and our
// flock; a handful cover any real contention.
constexpr int kFileAttempts = 16;

std::uint64_t Fnv1a64(const std::string& bytes)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string Refused(const std::string& serial, const std::string& why)
{
    return "cannot lock " + serial + ": " + why;
}

std::string ErrnoText(const std::string& file, int error)
{
    if (error == ELOOP)
        return file + " is a symbolic link";
    return file + ": " + std::strerror(error);
}

// An update's mark beside its lock: a shared record lock on the first byte of the
// same node or file, through the locked descriptor. On Linux record locks and flock
// never meet, so the mark neither takes nor blocks the lock, and it goes when the
// descriptor closes, as the lock does. Where there are no open-file record locks,
// nothing is marked and a holder is never known to be an update.
void Mark(int fd)
{
#ifdef F_OFD_SETLK
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    (void)::fcntl(fd, F_OFD_SETLK, &range); // unmarked, a refusal only says less
#else
    (void)fd;
#endif
}

bool MarkedByAnother(int fd)
{
#ifdef F_OFD_GETLK
    struct flock range {};
    range.l_type = F_WRLCK; // meets every other mark
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &range) == 0 && range.l_type != F_UNLCK;
#else
    (void)fd;
    return false;
#endif
}

// Takes the exclusive lock on `fd`, opened as `name`. Otherwise closes it and says
// why in `result`: in use by another process (an update when it is marked as one),
// or the system's refusal.
bool LockOrRefuse(int fd, const std::string& serial, const std::string& name, DeviceLockResult& result)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    const int e = errno;
    result.held = e == EWOULDBLOCK;
    result.heldByUpdate = result.held && MarkedByAnother(fd);
    ::close(fd);
    if (!result.held)
        result.error = Refused(serial, ErrnoText(name, e));
    else
        result.error = result.heldByUpdate ? InUseText(serial) : InUseByProgramText(serial);
    return false;
}

// What a file of the wrong kind is, for the error that names it.
std::string Kind(mode_t mode)
{
    if (S_ISLNK(mode))
        return "a symbolic link";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISCHR(mode))
        return "a character device";
    return "a regular file";
}

// The lock of a node: the kernel drops it when the last descriptor closes.
class NodeLock final : public DeviceLock {
public:
    explicit NodeLock(int fd) : fd_(fd) {}
    ~NodeLock() override { ::close(fd_); }
    void MarkUpdate() override { Mark(fd_); }
    NodeLock(const NodeLock&) = delete;
    NodeLock& operator=(const NodeLock&) = delete;

private:
    int fd_;
};

// A lock file removes its name while still locked, so nothing piles up. A process
// that opened the name before the removal sees, once it holds the flock, that the
// name no longer leads to its file, and starts over.
class FileLock final : public DeviceLock {
public:
    FileLock(int fd, std::string file) : fd_(fd), file_(std::move(file)) {}
    ~FileLock() override
    {
        ::unlink(file_.c_str());
        ::close(fd_);
    }
    void MarkUpdate() override { Mark(fd_); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
    std::string file_;
};

DeviceLockResult LockNode(const std::string& node, const std::string& serial)
{
    DeviceLockResult result;
    const int fd = ::open(node.c_str(), kOpenFlags);
    if (fd < 0) {
        result.error = Refused(serial, ErrnoText(node, errno));
        return result;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        result.error = Refused(serial, ErrnoText(node, errno));
        ::close(fd);
        return result;
    }
    // A hidraw node is a character device: anything else is not what the enumeration named.
    if (!S_ISCHR(st.st_mode)) {
        result.error = Refused(serial, node + " is " + Kind(st.st_mode) + ", not a device node");
        ::close(fd);
        return result;
    }
    if (!LockOrRefuse(fd, serial, node, result))
        return result;
    result.lock = std::make_unique<NodeLock>(fd);
    return result;
}

} // namespace

NodeDeviceLocks::NodeDeviceLocks(std::string fileFolder) : fileFolder_(std::move(fileFolder)) {}

std::string NodeDeviceLocks::FileFolder()
{
    for (const char* name : {"TESSARO_LOCK_DIR", "TESSARO_DEMO_STATE", "XDG_RUNTIME_DIR"}) {
        const char* folder = std::getenv(name);
        if (folder && folder[0] == '/')
            return folder;
    }
    return "/tmp";
}

std::string NodeDeviceLocks::FileName(const std::string& path, const std::string& serial)
{
    const std::string key = path + '\0' + serial;
    std::string readable;
    std::string shown = path;
    shown += '-';
    shown += serial;
    for (unsigned char c : shown) {
        if (readable.size() == kReadablePartMax)
            break;
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
        readable += plain ? char(c) : '_';
    }
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a64(key)));
    return "tessaro-update-" + readable + '-' + hash + ".lock";
}

DeviceLockResult NodeDeviceLocks::TryLock(const std::string& path, const std::string& serial)
{
    // Enumerated nodes are absolute paths; anything else names a device without one.
    if (!path.empty() && path[0] == '/')
        return LockNode(path, serial);
    return LockFile(fileFolder_ + '/' + FileName(path, serial), serial);
}

DeviceLockResult NodeDeviceLocks::LockFile(const std::string& file, const std::string& serial)
{
    DeviceLockResult result;
    for (int attempt = 0; attempt < kFileAttempts; ++attempt) {
        int fd = ::open(file.c_str(), kOpenFlags);
        if (fd < 0 && errno == ENOENT) {
            // O_EXCL: a name that appeared meanwhile is opened as found, on the next round.
            fd = ::open(file.c_str(), kOpenFlags | O_CREAT | O_EXCL, 0600);
            if (fd < 0 && errno == EEXIST)
                continue;
        }
        if (fd < 0) {
            result.error = Refused(serial, ErrnoText(file, errno));
            return result;
        }
        struct stat st {};
        std::string wrong;
        if (::fstat(fd, &st) != 0) {
            wrong = ErrnoText(file, errno);
        } else if (!S_ISREG(st.st_mode)) {
            wrong = file + " is " + Kind(st.st_mode) + ", not a lock file";
        } else if (st.st_nlink == 0) {
            ::close(fd); // removed by its holder since we opened it
            continue;
        } else if (st.st_uid != ::geteuid())
            wrong = file + " belongs to another user (uid " + std::to_string(st.st_uid) + "), not a lock file of ours";
        else if (st.st_nlink != 1)
            wrong = file + " has other names (hard links), not a lock file";
        if (!wrong.empty()) {
            ::close(fd);
            result.error = Refused(serial, wrong);
            return result;
        }
        if (!LockOrRefuse(fd, serial, file, result))
            return result;
        struct stat named {};
        if (::lstat(file.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
            ::close(fd); // the holder before us removed this file: lock the one under the name now
            continue;
        }
        result.lock = std::make_unique<FileLock>(fd, file);
        return result;
    }
    result.error = Refused(serial, file + " keeps being replaced");
    return result;
}

DeviceLocks& SystemDeviceLocks()
{
    static NodeDeviceLocks locks = [] {
        NodeDeviceLocks made(NodeDeviceLocks::FileFolder());
        made.SetWaitMs(LockWaitFromEnvironment());
        return made;
    }();
    return locks;
}

} // namespace tessaro
