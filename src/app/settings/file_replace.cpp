/*
 * Replaces and reads whole files through POSIX calls. A replacement is written to a temporary file
 * beside the target, synced, closed and renamed over it; a failure along the way removes the
 * temporary file and leaves the target as it was.
 */
#include "file_replace.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaro {
namespace fs = std::filesystem;
namespace {

bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // One write may take just part of the bytes: of 10000, 4096 may go out and the loop
        // continues with the other 5904.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A name no other writer picks: process, a counter and a random part.
std::string TempName(const fs::path& target)
{
    static std::atomic<unsigned> counter{0};
    thread_local std::minstd_rand random{std::random_device{}()};
    return "." + target.filename().string() + ".tmp-" + std::to_string(::getpid()) + '-' +
           std::to_string(counter++) + '-' + std::to_string(random());
}

} // namespace

bool ReplaceFileContents(const fs::path& path, std::string_view bytes)
{
    struct stat old {};
    // `lstat` judges a symbolic link itself, not its target. A path that cannot be examined counts
    // as not existing, and the later steps decide.
    const bool exists = ::lstat(path.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode))
        return false;

    // The same directory keeps both names on one file system, which `rename` needs. A bare file
    // name means the current directory.
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    fs::path temp;
    int fd = -1;
    // `O_EXCL` refuses a name already taken, so another is tried, up to 16 in all; other errors
    // end the attempt at once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = dir / TempName(path);
        // 0666 lets the umask decide, as for any new file.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;

    bool ok = true;
    if (exists && S_ISREG(old.st_mode)) {
        // Set explicitly because the umask has already cut the mode at creation; a 0600 file thus
        // stays 0600.
        ok = ::fchmod(fd, old.st_mode & 07777) == 0;
        // Root rewriting someone's file leaves it theirs; for anyone else this fails harmlessly.
        if (ok && ::geteuid() == 0)
            (void)!::fchown(fd, old.st_uid, old.st_gid);
    }
    // Synced before the rename, so that after a crash the name does not lead to contents that had
    // not reached the disk.
    ok = ok && WriteAll(fd, bytes) && ::fsync(fd) == 0;
    // `close` stands on the left so that it runs even when an earlier step failed.
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

bool ReadRegularFile(const fs::path& path, std::string& bytes, std::string& error)
{
    bytes.clear();
    // Non-blocking, so opening a FIFO does not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = std::generic_category().message(errno);
        return false;
    }
    struct stat st {};
    // Checks the open descriptor, so the file tested is the one read, even if the path changes
    // meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const bool directory = S_ISDIR(st.st_mode);
        ::close(fd);
        error = directory ? std::generic_category().message(EISDIR) : "Not a regular file";
        return false;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // `errno` is turned into text before `close` can overwrite it. `bytes` keeps what was
            // read up to the error.
            error = std::generic_category().message(errno);
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

} // namespace tessaro
