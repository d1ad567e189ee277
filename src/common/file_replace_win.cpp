// The file replacement on Windows. The new content goes to a named file beside
// the target, opened with no sharing so that nobody else can open or delete it
// while it is written; it reaches the disk and is then renamed over the target
// through its own handle, so it is never closed before it has its final name. A
// writer killed half-way leaves its file behind: the next write removes the files
// that no live writer holds open. Windows keeps no permission bits or owner to
// carry over: a replaced file takes the access rules its folder gives new files.
// Windows renames over no file that another program holds open: the call then
// fails and the old file stays as it was.
#include "common/file_replace.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>
#include <vector>

namespace tessaro {
namespace fs = std::filesystem;
namespace {

constexpr wchar_t kTempMark[] = L".tmp-";

std::string SystemText(DWORD code)
{
    return std::system_category().message(static_cast<int>(code));
}

// Paths in messages as UTF-8, whatever the ANSI code page holds.
std::string Utf8(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

bool Fail(std::string* error, DWORD code)
{
    if (error)
        *error = SystemText(code);
    return false;
}

std::wstring TempName(const fs::path& target)
{
    static std::atomic<unsigned> counter{0};
    thread_local std::minstd_rand random{std::random_device{}()};
    return L"." + target.filename().wstring() + kTempMark + std::to_wstring(::GetCurrentProcessId()) + L'-' +
           std::to_wstring(counter++) + L'-' + std::to_wstring(random());
}

// A temporary file of a writer that still runs is open without sharing, so the
// delete fails for it; those that are left are a killed writer's.
void RemoveStaleTemps(const fs::path& dir, const fs::path& target)
{
    const std::wstring prefix = L"." + target.filename().wstring() + kTempMark;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::wstring name = it->path().filename().wstring();
        if (name.compare(0, prefix.size(), prefix) == 0 && it->is_regular_file(ec))
            ::DeleteFileW(it->path().c_str());
    }
}

HANDLE OpenTemp(const fs::path& dir, const fs::path& target)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        const fs::path temp = dir / TempName(target);
        HANDLE h = ::CreateFileW(temp.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
        if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS)
            return h;
    }
    return INVALID_HANDLE_VALUE;
}

bool WriteAll(HANDLE h, std::string_view bytes)
{
    while (!bytes.empty()) {
        const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
        DWORD written = 0;
        if (!::WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0)
            return false;
        bytes.remove_prefix(written);
    }
    return true;
}

// Gives the open file `h` the name `path`, replacing what is there (a link itself,
// not its target).
bool RenameOpenFile(HANDLE h, const fs::path& path)
{
    const std::wstring name = path.wstring();
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(info->FileName, name.data(), info->FileNameLength);
    return ::SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

void DeleteOpenFile(HANDLE h)
{
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
}

} // namespace

bool ReplaceFileContents(const fs::path& path, std::string_view bytes, std::string* error)
{
    std::error_code ec;
    const fs::path target = fs::absolute(path, ec);
    if (ec)
        return Fail(error, static_cast<DWORD>(ec.value()));
    const DWORD old = ::GetFileAttributesW(target.c_str());
    if (old != INVALID_FILE_ATTRIBUTES && (old & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        if (old & FILE_ATTRIBUTE_DIRECTORY) {
            if (error)
                *error = std::generic_category().message(EISDIR);
            return false;
        }
        if (old & FILE_ATTRIBUTE_DEVICE) {
            if (error)
                *error = "Not a regular file";
            return false;
        }
    }

    const fs::path dir = target.parent_path();
    RemoveStaleTemps(dir, target);
    HANDLE h = OpenTemp(dir, target);
    if (h == INVALID_HANDLE_VALUE)
        return Fail(error, ::GetLastError());
    bool ok = WriteAll(h, bytes) && ::FlushFileBuffers(h) && RenameOpenFile(h, target);
    const DWORD code = ok ? ERROR_SUCCESS : ::GetLastError();
    if (!ok)
        DeleteOpenFile(h);
    ::CloseHandle(h);
    return ok || Fail(error, code != ERROR_SUCCESS ? code : ERROR_WRITE_FAULT);
}

// Windows gives a new folder the access rules of its parent: nothing to hand over.
bool CreateDirectories(const fs::path& dir, std::string& error)
{
    std::error_code ec;
    if (fs::is_directory(dir, ec))
        return true;
    if (fs::create_directories(dir, ec) || fs::is_directory(dir))
        return true;
    error = "Cannot create folder \"" + Utf8(dir) +
            "\": " + (ec ? ec.message() : std::generic_category().message(ENOTDIR));
    return false;
}

bool ReadRegularFile(const fs::path& path, std::string& bytes, std::string& error)
{
    bytes.clear();
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = std::generic_category().message(EISDIR);
        return false;
    }
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = SystemText(::GetLastError());
        return false;
    }
    // A pipe, console or device is not waited on.
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        error = "Not a regular file";
        return false;
    }
    char buffer[4096];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buffer, sizeof buffer, &n, nullptr)) {
            error = SystemText(::GetLastError());
            ::CloseHandle(h);
            return false;
        }
        if (n == 0)
            break;
        bytes.append(buffer, n);
    }
    ::CloseHandle(h);
    return true;
}

} // namespace tessaro
