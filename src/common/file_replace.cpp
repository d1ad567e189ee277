#include "common/file_replace.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessaro {
namespace fs = std::filesystem;
namespace {

bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

constexpr char kTempMark[] = ".tmp-";

// A name no other writer picks: process, a counter and a random part.
std::string TempName(const fs::path& target)
{
    static std::atomic<unsigned> counter{0};
    thread_local std::minstd_rand random{std::random_device{}()};
    return "." + target.filename().string() + kTempMark + std::to_string(::getpid()) + '-' + std::to_string(counter++) +
           '-' + std::to_string(random());
}

bool Fail(std::string* error, int code)
{
    if (error)
        *error = std::generic_category().message(code);
    return false;
}

// Temporary files of `target` whose writer has gone (killed before it could rename or
// remove its file). A writer that still runs, or whose state cannot be told, keeps its file.
void RemoveStaleTemps(const fs::path& dir, const fs::path& target)
{
    const std::string prefix = "." + target.filename().string() + kTempMark;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string rest = name.substr(prefix.size());
        const std::size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos || rest.find_first_not_of("0123456789") != dash)
            continue;
        if (dash > 9) // longer than any process id
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
        if (pid <= 0 || pid == ::getpid() || ::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            ::unlink(it->path().c_str());
    }
}

// Gives the unnamed file `fd` a temporary name in `dir`. /proc names the open file for
// linkat without the capability AT_EMPTY_PATH needs.
bool NameUnnamed(int fd, const fs::path& dir, const fs::path& target, fs::path& temp, std::string* error)
{
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp = dir / TempName(target);
        if (::linkat(fd, "", AT_FDCWD, temp.c_str(), AT_EMPTY_PATH) == 0 ||
            ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0)
            return true;
        if (errno != EEXIST)
            break;
    }
    const int code = errno;
    temp.clear();
    return Fail(error, code);
}

int OpenNamedTemp(const fs::path& dir, const fs::path& target, fs::path& temp)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        temp = dir / TempName(target);
        // 0666 lets the umask decide, as for any new file.
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd >= 0 || errno != EEXIST) {
            if (fd < 0)
                temp.clear();
            return fd;
        }
    }
    temp.clear();
    return -1;
}

} // namespace

bool ReplaceFileContents(const fs::path& path, std::string_view bytes, std::string* error)
{
    struct stat old {};
    const bool exists = ::lstat(path.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
        if (error)
            *error = S_ISDIR(old.st_mode) ? std::generic_category().message(EISDIR) : "Not a regular file";
        return false;
    }

    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    RemoveStaleTemps(dir, path);
    // Unnamed until it is complete: a writer killed while writing leaves nothing.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    const bool unnamed = fd >= 0;
    fs::path temp;
    if (!unnamed) {
        // File systems without unnamed files say so in one of these ways.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return Fail(error, errno);
        fd = OpenNamedTemp(dir, path, temp);
        if (fd < 0)
            return Fail(error, errno);
    }

    bool ok = true;
    int code = 0;
    const auto check = [&](bool step) {
        if (!step && code == 0)
            code = errno;
        ok = ok && step;
    };
    if (exists && S_ISREG(old.st_mode)) {
        check(::fchmod(fd, old.st_mode & 07777) == 0);
        // Root rewriting someone's file leaves it theirs; for anyone else this fails harmlessly.
        if (ok && ::geteuid() == 0)
            (void)!::fchown(fd, old.st_uid, old.st_gid);
    } else if (::geteuid() == 0) {
        // A new file root writes into someone's folder is theirs, as the folder is.
        struct stat folder {};
        if (::stat(dir.c_str(), &folder) == 0 && folder.st_uid != 0)
            (void)!::fchown(fd, folder.st_uid, folder.st_gid);
    }
    check(ok && WriteAll(fd, bytes));
    check(ok && ::fsync(fd) == 0);
    if (ok && unnamed)
        check(NameUnnamed(fd, dir, path, temp, nullptr));
    check(::close(fd) == 0);
    check(ok && ::rename(temp.c_str(), path.c_str()) == 0);
    if (!ok && !temp.empty())
        ::unlink(temp.c_str());
    return ok || Fail(error, code != 0 ? code : EIO);
}

bool CreateDirectories(const fs::path& dir, std::string& error)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(dir, ec);
    if (ec) {
        error = "Cannot create folder \"" + dir.string() + "\": " + ec.message();
        return false;
    }
    // The missing folders, from the nearest existing one down.
    std::vector<fs::path> missing;
    fs::path existing = absolute.lexically_normal();
    if (existing.has_filename() == false && existing.has_parent_path() && existing != existing.root_path())
        existing = existing.parent_path(); // a trailing separator
    struct stat st {};
    while (::stat(existing.c_str(), &st) != 0) {
        if (errno != ENOENT || existing == existing.root_path() || !existing.has_parent_path()) {
            error = "Cannot create folder \"" + existing.string() + "\": " + std::generic_category().message(errno);
            return false;
        }
        missing.push_back(existing.filename());
        existing = existing.parent_path();
    }
    if (missing.empty()) {
        if (S_ISDIR(st.st_mode))
            return true;
        error = "Cannot create folder \"" + existing.string() + "\": " + std::generic_category().message(ENOTDIR);
        return false;
    }
    int parent = ::open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0 || ::fstat(parent, &st) != 0) {
        error = "Cannot create folder in \"" + existing.string() + "\": " + std::generic_category().message(errno);
        if (parent >= 0)
            ::close(parent);
        return false;
    }
    const bool giveAway = ::geteuid() == 0 && st.st_uid != 0;
    const uid_t owner = st.st_uid;
    const gid_t group = st.st_gid;
    fs::path made = existing;
    // NOLINTNEXTLINE(modernize-loop-convert): the outermost folder first
    for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
        made /= *name;
        const bool created = ::mkdirat(parent, name->c_str(), 0777) == 0;
        const int mkdirError = created ? 0 : errno;
        // Opened without following links: whatever was put in its place meanwhile, the
        // owner only ever changes on a folder, the one this call is working in.
        const int child = (created || mkdirError == EEXIST)
                              ? ::openat(parent, name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                              : -1;
        const int code = child < 0 ? (mkdirError != 0 && mkdirError != EEXIST ? mkdirError : errno) : 0;
        ::close(parent);
        if (child < 0) {
            error = "Cannot create folder \"" + made.string() + "\": " + std::generic_category().message(code);
            return false;
        }
        if (created && giveAway)
            (void)!::fchown(child, owner, group);
        parent = child;
    }
    ::close(parent);
    return true;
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
