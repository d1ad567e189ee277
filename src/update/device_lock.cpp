#include "update/device_lock.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tessaro {
namespace {

constexpr std::size_t kReadablePartMax = 64;

std::uint64_t Fnv1a64(const std::string& bytes)
{
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    return h;
}

#ifndef _WIN32
class FileLock final : public DeviceLock {
public:
    explicit FileLock(int fd) : fd_(fd) {}
    ~FileLock() override { ::close(fd_); } // closing the last descriptor drops the flock
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_;
};
#endif

} // namespace

std::string InUseText(const std::string& serial)
{
    return serial + " is in use by another update";
}

FileDeviceLocks::FileDeviceLocks(std::vector<std::string> folders) : folders_(std::move(folders)) {}

std::vector<std::string> FileDeviceLocks::DefaultFolders()
{
    std::vector<std::string> folders;
    // An explicit folder (tests, odd systems) stands alone, so nothing else is shared.
    const char* chosen = std::getenv("TESSARO_LOCK_DIR");
    if (chosen && chosen[0] == '/') {
        folders.emplace_back(chosen);
        return folders;
    }
    // /run/lock first: every user and root see the same files there, so a window on
    // the desktop and a command line under sudo exclude each other. The per-user
    // runtime folder only serves when /run/lock cannot be used.
    folders.emplace_back("/run/lock");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        folders.emplace_back(runtime);
    folders.emplace_back("/tmp");
    return folders;
}

std::string FileDeviceLocks::FileName(const std::string& path, const std::string& serial)
{
    const std::string key = path + '\0' + serial;
    std::string readable;
    for (unsigned char c : path + '-' + serial) {
        if (readable.size() == kReadablePartMax)
            break;
        const bool plain = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
        readable += plain ? char(c) : '_';
    }
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(Fnv1a64(key)));
    return "tessaro-update-" + readable + '-' + hash + ".lock";
}

DeviceLockResult FileDeviceLocks::TryLock(const std::string& path, const std::string& serial)
{
    DeviceLockResult result;
#ifdef _WIN32
    (void)path;
    (void)serial;
    result.lock = std::make_unique<DeviceLock>();
#else
    const std::string name = FileName(path, serial);
    std::string why;
    for (const std::string& folder : folders_) {
        const std::string file = folder + '/' + name;
        // Read-only is enough for flock, and lets a file another user made serve us too.
        // No symlink is followed and nothing blocks on a FIFO planted under the name.
        constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
        // Open an existing file without O_CREAT: in a sticky shared folder the kernel
        // (protected_regular) refuses O_CREAT on another user's file.
        int fd = ::open(file.c_str(), kFlags);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(file.c_str(), kFlags | O_CREAT, 0644);
            // Readable by all whatever the umask, so another user's update can lock it too.
            if (fd >= 0)
                (void)::fchmod(fd, 0644);
        }
        if (fd < 0) {
            why = file + ": " + std::strerror(errno);
            continue;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            why = file + ": not a regular file";
            continue;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int e = errno;
            ::close(fd);
            if (e == EWOULDBLOCK) {
                result.error = InUseText(serial);
                return result;
            }
            why = file + ": " + std::strerror(e);
            continue;
        }
        result.lock = std::make_unique<FileLock>(fd);
        return result;
    }
    result.error = "cannot lock " + serial + " for the update" + (why.empty() ? std::string() : " (" + why + ")");
#endif
    return result;
}

DeviceLocks& SystemDeviceLocks()
{
    static FileDeviceLocks locks(FileDeviceLocks::DefaultFolders());
    return locks;
}

} // namespace tessaro
