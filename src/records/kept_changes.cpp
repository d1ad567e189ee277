/*
 * Turns changes the history store could not take into text lines, appends them to a file and
 * replays them later. On the way out, Keep encodes each change with ToLine and hands the whole
 * text to AppendAll, trying the paths of KeptFiles in turn. On the way in, WriteKept renames a
 * file to a name of its own, decodes it with FromLine and runs Apply inside a store transaction.
 * ToLine and FromLine hold the line format together, so a change to one needs the other.
 */
#include "records/kept_changes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>

#include <system_error>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tessaro::records {
namespace fs = std::filesystem;
namespace {

// Fields are separated by tabs; a field keeps its bytes exactly, with %, tab, CR, LF
// and the other control bytes written as %XX.
std::string Escape(const std::string& text)
{
    static const char* const hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative, pass the
    // test below 0x20 and index hex out of range. A tab (0x09) becomes %09 and a percent sign %25.
    for (unsigned char c : text) {
        if (c < 0x20 || c == '%' || c == 0x7f) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

std::optional<std::string> Unescape(const std::string& field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            out += field[i];
            continue;
        }
        // Two characters must follow the percent sign: for "%4", i is 0 and the size 2, so the
        // field is refused.
        if (i + 2 >= field.size())
            return std::nullopt;
        char* end = nullptr;
        // Cut to two characters first, since strtol would run on: in "%41B" it would read 41B, not
        // 41.
        const std::string two = field.substr(i + 1, 2);
        const long value = std::strtol(two.c_str(), &end, 16);
        if (two.size() != 2 || *end != '\0')
            return std::nullopt;
        out += char(value);
        i += 2;
    }
    return out;
}

std::optional<std::int64_t> Integer(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    // strtoll reports an out-of-range number through errno and leaves errno alone on success, so
    // it is cleared first.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno)
        return std::nullopt;
    return value;
}

std::optional<double> Real(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (*end != '\0')
        return std::nullopt;
    return value;
}

// Seventeen significant digits bring the same double back through Real: 0.1 is written as
// 0.10000000000000001 and read as 0.1 again.
std::string Number(double value)
{
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

// Empty fields are kept, also at the end, because FromLine goes by count and position: a, tab,
// tab, b gives three fields.
std::vector<std::string> Split(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', from);
        fields.push_back(line.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos)
            return fields;
        from = tab + 1;
    }
}

// The first field must not be empty: a tab goes in only once the line has text, so an empty one in
// front would vanish and shift the rest. ToLine puts the kind's word there.
std::string Join(std::initializer_list<std::string> fields)
{
    std::string line;
    for (const std::string& f : fields) {
        if (!line.empty())
            line += '\t';
        line += f;
    }
    return line;
}

// A stable short name for a history file's path, for the runtime folder.
std::string PathKey(const fs::path& history)
{
    std::uint64_t h = 1469598103934665603ull; // FNV-1a
    // Made absolute first, so that the same relative name used from two folders gives two keys.
    for (unsigned char c : fs::absolute(history).u8string()) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

#ifdef _WIN32
// A path in messages, as UTF-8.
std::string Text(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// The user's own temporary folder, which no other user may open: the owner check
// a shared /tmp needs has no place here.
fs::path RuntimeFolder()
{
    std::error_code ec;
    return fs::temp_directory_path(ec) / "tessaro-update";
}

// Access is for appending only, so each write lands at the end. Sharing for reading alone keeps
// other writers out and makes another process's Claim fail while the handle is open.
bool AppendAll(const fs::path& file, const std::string& text, std::string& error)
{
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // A link in its place is opened as itself, and writing to it fails.
    HANDLE h = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    const auto fail = [&] {
        error = Text(file) + ": " + std::system_category().message(int(::GetLastError()));
        return false;
    };
    if (h == INVALID_HANDLE_VALUE)
        return fail();
    std::size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        // WriteFile takes a 32-bit count, so the text goes out in pieces of at most 1 MiB:
        // 2,500,000 bytes go as 1,048,576 twice and then 402,848, if each write takes its whole
        // piece.
        const DWORD chunk = DWORD(std::min<std::size_t>(text.size() - done, 1u << 20));
        if (!::WriteFile(h, text.data() + done, chunk, &n, nullptr) || n == 0) {
            // The message is built before CloseHandle, which could replace the value GetLastError
            // returns.
            fail();
            ::CloseHandle(h);
            return false;
        }
        done += n;
    }
    if (!::FlushFileBuffers(h)) {
        fail();
        ::CloseHandle(h);
        return false;
    }
    ::CloseHandle(h);
    return true;
}

// Fails when another process has claimed it first (or holds it open).
bool Claim(const fs::path& file, const fs::path& claimed)
{
    return ::MoveFileW(file.c_str(), claimed.c_str()) != 0;
}

long ProcessId()
{
    return long(::GetCurrentProcessId());
}
#else
std::string Text(const fs::path& path)
{
    return path.string();
}

// The user's own runtime folder; /tmp/tessaro-update-UID (made private) without one.
fs::path RuntimeFolder()
{
    // An unset, empty or relative value is passed over; user 1000 then gets
    // /tmp/tessaro-update-1000.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && fs::path(runtime).is_absolute())
        return fs::path(runtime) / "tessaro-update";
    return fs::path("/tmp") / ("tessaro-update-" + std::to_string(::geteuid()));
}

bool AppendAll(const fs::path& file, const std::string& text, std::string& error)
{
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // O_NOFOLLOW refuses a symbolic link in the file's place, and O_APPEND puts each write at the
    // current end even when another process appends too.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = file.string() + ": " + std::strerror(errno);
        return false;
    }
    // Asked of the open descriptor, not of the path, so the answer is about the very file that
    // will be written.
    struct stat st {};
    // A folder in /tmp may be someone else's: the file must be ours.
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        error = file.string() + ": not owned by this user";
        return false;
    }
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A signal that came before any byte was written is no failure: done is unchanged and the
        // same piece is tried again.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of 0 sets no errno, so it is told as a full disk. The text is built before
            // close, which may change errno.
            error = file.string() + ": " + std::strerror(n < 0 ? errno : ENOSPC);
            ::close(fd);
            return false;
        }
        done += std::size_t(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        error = file.string() + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

bool Claim(const fs::path& file, const fs::path& claimed)
{
    return ::rename(file.c_str(), claimed.c_str()) == 0;
}

long ProcessId()
{
    return long(::getpid());
}
#endif

} // namespace

// The store call only says yes or no; LastFailureTransient, asked straight after it, decides
// whether WriteKept puts the change back or passes over it.
Applied Apply(HistoryStore& store, const Change& c, std::string& error)
{
    bool ok = false;
    switch (c.kind) {
    case Change::Kind::Insert: ok = store.Insert(c.record, error, &c.owner); break;
    case Change::Kind::Close: ok = store.Close(c.record.id, c.endedMs, c.seconds, c.end, error); break;
    case Change::Kind::Confirm: ok = store.Returned(c.record.id, c.end, error); break;
    case Change::Kind::Conflict: ok = store.MarkIdentityConflict(c.record.id, error); break;
    }
    if (ok)
        return Applied::Done;
    return store.LastFailureTransient() ? Applied::Later : Applied::Refused;
}

// Order and count of the fields are the format: 18 for insert, 10 for close, 6 for confirm, 2 for
// conflict. Text goes through Escape, so no field can bring in a tab or line break of its own.
std::string ToLine(const Change& c)
{
    const Record& r = c.record;
    switch (c.kind) {
    case Change::Kind::Insert:
        // The row's ending, identityConflict and revision are left out, so a row read back has
        // Record's defaults there.
        return Join({"insert", Escape(r.id), std::to_string(r.startedMs), Escape(r.host), Escape(r.user),
                     Escape(r.toolVersion), Escape(r.imageVersion), Escape(r.cpuId), Escape(r.serial),
                     Escape(r.usbSerial), Escape(r.port), Escape(r.bootVersion), std::to_string(r.generation),
                     Escape(r.biosBefore), r.forced ? "1" : "0", std::to_string(c.owner.pid),
                     std::to_string(c.owner.start), Escape(c.owner.boot)});
    case Change::Kind::Close:
        return Join({"close", Escape(r.id), std::to_string(c.endedMs), Number(c.seconds),
                     Escape(std::string(OutcomeName(c.end.outcome))), std::to_string(c.end.statusCode),
                     Escape(c.end.statusText), std::to_string(c.end.blocksWritten), Escape(c.end.biosAfter),
                     Escape(c.end.port)});
    case Change::Kind::Confirm:
        return Join({"confirm", Escape(r.id), Escape(std::string(OutcomeName(c.end.outcome))),
                     std::to_string(c.end.statusCode), Escape(c.end.statusText), Escape(c.end.biosAfter)});
    case Change::Kind::Conflict: return Join({"conflict", Escape(r.id)});
    }
    return {};
}

std::optional<Change> FromLine(const std::string& line)
{
    // Split first, decode after: an escaped tab (%09) decoded too early would count as a separator
    // and shift the later fields.
    const std::vector<std::string> raw = Split(line);
    std::vector<std::string> f;
    for (const std::string& field : raw) {
        auto text = Unescape(field);
        if (!text)
            return std::nullopt;
        f.push_back(*text);
    }
    Change c;
    if (f.size() == 18 && f[0] == "insert") {
        c.kind = Change::Kind::Insert;
        Record& r = c.record;
        const auto started = Integer(f[2]), generation = Integer(f[12]), pid = Integer(f[15]), start = Integer(f[16]);
        if (!started || !generation || !pid || !start || (f[14] != "0" && f[14] != "1"))
            return std::nullopt;
        r.id = f[1];
        r.startedMs = *started;
        r.host = f[3];
        r.user = f[4];
        r.toolVersion = f[5];
        r.imageVersion = f[6];
        r.cpuId = f[7];
        r.serial = f[8];
        r.usbSerial = f[9];
        r.port = f[10];
        r.bootVersion = f[11];
        r.generation = int(*generation);
        r.biosBefore = f[13];
        r.forced = f[14] == "1";
        c.owner.pid = long(*pid);
        c.owner.start = *start;
        c.owner.boot = f[17];
    } else if (f.size() == 10 && f[0] == "close") {
        c.kind = Change::Kind::Close;
        const auto ended = Integer(f[2]), code = Integer(f[5]), blocks = Integer(f[7]);
        const auto seconds = Real(f[3]);
        const auto outcome = OutcomeFromName(f[4]);
        if (!ended || !code || !blocks || !seconds || !outcome)
            return std::nullopt;
        c.record.id = f[1];
        c.endedMs = *ended;
        c.seconds = *seconds;
        c.end.outcome = *outcome;
        c.end.statusCode = int(*code);
        c.end.statusText = f[6];
        c.end.blocksWritten = int(*blocks);
        c.end.biosAfter = f[8];
        c.end.port = f[9];
    } else if (f.size() == 3 && f[0] == "confirm") {
        // Kept by an earlier version, which kept only confirmed writes.
        c.kind = Change::Kind::Confirm;
        c.record.id = f[1];
        c.end.outcome = RecordOutcome::Written;
        c.end.biosAfter = f[2];
    } else if (f.size() == 6 && f[0] == "confirm") {
        c.kind = Change::Kind::Confirm;
        const auto outcome = OutcomeFromName(f[2]);
        const auto code = Integer(f[3]);
        // A confirm line can only settle an attempt as written or failed; another known outcome
        // makes it unreadable, just as a broken number does.
        if (!outcome || !code || (*outcome != RecordOutcome::Written && *outcome != RecordOutcome::Failed))
            return std::nullopt;
        c.record.id = f[1];
        c.end.outcome = *outcome;
        c.end.statusCode = int(*code);
        c.end.statusText = f[4];
        c.end.biosAfter = f[5];
    } else if (f.size() == 2 && f[0] == "conflict") {
        c.kind = Change::Kind::Conflict;
        c.record.id = f[1];
    } else {
        return std::nullopt;
    }
    // The id ties a change to its row, so "conflict" with a tab and nothing after it has the right
    // two fields yet is refused.
    if (c.record.id.empty())
        return std::nullopt;
    return c;
}

std::vector<fs::path> KeptFiles(const fs::path& history)
{
    // Adding with += extends the file name, where / would start a new path part: log.db becomes
    // log.db.kept.
    fs::path beside = history;
    beside += ".kept";
    // Histories of one user share this folder, so the key of the path keeps their files apart.
    return {beside, RuntimeFolder() / ("kept-" + PathKey(history) + ".tsv")};
}

// Success is told by the returned path, not by error, which may hold the first file's failure
// although the second took the changes. The order of changes is kept for the replay, where an
// insert has to come before the close of its row.
fs::path Keep(const fs::path& history, const std::vector<Change>& changes, std::string& error)
{
    std::string text;
    for (const Change& c : changes)
        text += ToLine(c) + '\n';
    std::string why;
    for (const fs::path& file : KeptFiles(history)) {
        if (AppendAll(file, text, why))
            return file;
        error += (error.empty() ? "" : "; ") + why;
    }
    return {};
}

// Each file is handled alone: claim, read, one transaction, remove. A failure ends the whole call,
// so a second file then waits for the next start. Only -1 means failure, as error is also filled
// when unreadable lines were found.
int WriteKept(HistoryStore& store, std::string& error)
{
    if (store.ReadOnly())
        return 0;
    int written = 0;
    for (const fs::path& file : KeptFiles(store.Path())) {
        std::error_code ec;
        if (!fs::exists(file, ec))
            continue;
        // Claimed first, so that two processes starting at once do not both write it.
        fs::path claimed = file;
        // Process 4711 turns log.db.kept into log.db.kept.4711, in the same folder, so a plain
        // rename is enough.
        claimed += '.';
        claimed += std::to_string(ProcessId());
        if (!Claim(file, claimed))
            continue;
        std::ifstream in(claimed, std::ios::binary);
        std::vector<Change> changes;
        std::string line, bad;
        while (std::getline(in, line)) {
            if (line.empty())
                continue;
            if (auto c = FromLine(line))
                changes.push_back(std::move(*c));
            else
                bad += line + '\n';
        }
        // Closed before the removals below, which Windows would refuse while the stream is open.
        in.close();
        // Appends the decoded changes instead of renaming the file back, because another process
        // may have started a new file under the old name since the claim.
        const auto putBack = [&](const std::string& why) {
            std::string text;
            for (const Change& c : changes)
                text += ToLine(c) + '\n';
            std::string ignored;
            if (AppendAll(file, text, ignored))
                fs::remove(claimed, ec);
            error = why;
            return -1;
        };
        std::string why;
        if (!store.Begin(why))
            return putBack(why);
        // Counted apart and added to written only after the commit, so changes that were rolled
        // back are not reported.
        int here = 0;
        for (const Change& c : changes) {
            switch (Apply(store, c, why)) {
            case Applied::Done: ++here; break;
            case Applied::Refused: break; // its row was never kept: nothing to end
            // Rolled back first, because putBack returns the changes already done in this
            // transaction as well; left in place, they would be applied twice.
            case Applied::Later: store.Rollback(); return putBack(why);
            }
        }
        if (!store.Commit(why))
            return putBack(why);
        if (!bad.empty()) {
            fs::path aside = file;
            aside += ".bad";
            std::string ignored;
            AppendAll(aside, bad, ignored);
            error = "unreadable kept changes set aside in " + Text(aside);
        }
        // Removed only after the commit, since until then the claimed file is the copy on disk.
        fs::remove(claimed, ec);
        written += here;
    }
    return written;
}

} // namespace tessaro::records
