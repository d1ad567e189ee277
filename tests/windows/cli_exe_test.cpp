// tessaro-update-cli.exe itself under Wine, on a simulated unit behind Wine's HID
// bus (see wine_seam_host.cpp; each case's CTest entry sets its units): the update
// with its record in the user's records folder, a unit pulled mid-write, two
// programs on one unit, and Ctrl-C from the console.
#include "records/history_store.h"
#include "update/image_resource.h"
#include "wine_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tessaro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kImageOffset = 0x2000;
constexpr std::size_t kFlashSize = 0x20000;

using test::Env;

std::wstring Wide(const std::string& text)
{
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring wide(std::size_t(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), wide.data(), n);
    return wide;
}

std::string Utf8(const std::wstring& wide)
{
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(std::size_t(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), int(wide.size()), text.data(), n, nullptr, nullptr);
    return text;
}

// A file of the build machine, through the drive Wine maps to its root.
fs::path HostPath(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return fs::path(Wide("Z:" + path));
}

std::vector<std::uint8_t> ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where Windows keeps this user's records: the local application data folder.
fs::path RecordsFolder()
{
    PWSTR folder = nullptr;
    fs::path path;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &folder)) && folder)
        path = fs::path(folder) / "tessaro-update";
    ::CoTaskMemFree(folder);
    return path;
}

// One run of the program. Its standard output is read as it comes; its standard
// error through a pipe of one small buffer that the test reads only when it asks,
// so that the program cannot run ahead of the test by more than that buffer: a
// write is surely still under way when the test acts on what it read.
class Cli {
public:
    struct Result {
        DWORD code = 999;
        std::string out, err;
    };

    explicit Cli(const std::vector<std::string>& args,
                 const std::vector<std::pair<std::wstring, std::wstring>>& env = {})
    {
        std::wstring command = L"\"" + HostPath(Env("TESSARO_TEST_CLI")).wstring() + L"\"";
        for (const auto& a : args)
            command += L" \"" + Wide(a) + L"\"";
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE outWrite = nullptr, errWrite = nullptr;
        if (!::CreatePipe(&out_, &outWrite, &inherit, 0) || !::CreatePipe(&err_, &errWrite, &inherit, 512))
            return;
        ::SetHandleInformation(out_, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(err_, HANDLE_FLAG_INHERIT, 0);
        HANDLE nul = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                   nullptr);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nul;
        si.hStdOutput = outWrite;
        si.hStdError = errWrite;
        for (const auto& [name, value] : env)
            ::SetEnvironmentVariableW(name.c_str(), value.c_str());
        PROCESS_INFORMATION pi{};
        // On the test's console, if it has one: Ctrl-C there reaches the program.
        if (::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
            process_ = pi.hProcess;
            ::CloseHandle(pi.hThread);
        }
        for (const auto& [name, value] : env)
            ::SetEnvironmentVariableW(name.c_str(), nullptr);
        ::CloseHandle(nul);
        ::CloseHandle(outWrite);
        ::CloseHandle(errWrite);
        outReader_ = std::thread([this] { DrainOut(); });
    }
    ~Cli()
    {
        if (process_ && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT)
            ::TerminateProcess(process_, 998);
        givenUp_ = true;
        if (outReader_.joinable())
            outReader_.join();
        for (HANDLE h : {process_, out_, err_})
            if (h)
                ::CloseHandle(h);
    }
    Cli(const Cli&) = delete;
    Cli& operator=(const Cli&) = delete;

    bool Started() const { return process_ != nullptr; }

    // Reads standard error until `text` has come (true), the program has ended or
    // 20 s have passed.
    bool ReadUntil(const std::string& text)
    {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (result_.err.find(text) == std::string::npos)
            if (ReadSome(err_, result_.err, end) != Read::Some)
                return false;
        return true;
    }

    bool Running() const { return process_ && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

    // The rest of its output and its exit code: the program has 30 s to end.
    Result Finish()
    {
        const auto end = std::chrono::steady_clock::now() + 30s;
        std::thread errReader([this, end] {
            while (ReadSome(err_, result_.err, end) == Read::Some) {
            }
        });
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (process_ &&
            ::WaitForSingleObject(process_, DWORD(std::max<std::int64_t>(0, left.count()))) == WAIT_OBJECT_0)
            ::GetExitCodeProcess(process_, &result_.code);
        else if (process_)
            ::TerminateProcess(process_, 998);
        errReader.join();
        givenUp_ = true;
        if (outReader_.joinable())
            outReader_.join();
        return result_;
    }

private:
    enum class Read { Some, Nothing, Closed };
    // Appends what the pipe has, waiting for it until `end`.
    static Read ReadSome(HANDLE pipe, std::string& into, std::chrono::steady_clock::time_point end)
    {
        for (;;) {
            DWORD available = 0;
            if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr))
                return Read::Closed; // the program has ended
            if (available > 0)
                break;
            if (std::chrono::steady_clock::now() > end)
                return Read::Nothing;
            std::this_thread::sleep_for(2ms);
        }
        char buf[4096];
        DWORD got = 0;
        if (!::ReadFile(pipe, buf, sizeof buf, &got, nullptr))
            return Read::Closed;
        into.append(buf, got);
        return Read::Some;
    }
    // Standard output as it comes, until the program has closed it or Finish gives up.
    void DrainOut()
    {
        for (;;) {
            const Read r = ReadSome(out_, result_.out, std::chrono::steady_clock::now() + 50ms);
            if (r == Read::Closed || (r == Read::Nothing && givenUp_))
                return;
        }
    }

    HANDLE process_ = nullptr, out_ = nullptr, err_ = nullptr;
    std::thread outReader_;
    std::atomic<bool> givenUp_{false};
    Result result_;
};

std::string LastLine(const std::string& text)
{
    const std::string trimmed = text.substr(0, text.find_last_not_of('\n') + 1);
    return trimmed.substr(trimmed.rfind('\n') + 1);
}

struct CliExe : testing::Test {
    void SetUp() override
    {
        const auto bytes = EmbeddedImageBytes();
        ASSERT_TRUE(bytes);
        image = *bytes;
        // Each case's records from a fresh folder: the prefix is the device tests' own.
        records = RecordsFolder();
        ASSERT_FALSE(records.empty());
        std::error_code ec;
        fs::remove_all(records, ec);
    }

    std::vector<std::uint8_t> Flash() const { return ReadFile(HostPath(Env("TESSARO_TEST_FLASH"))); }
    // The number of whole blocks of the image the flash holds where the Bios goes,
    // or -1 when anything else was written (a block cut short, a byte out of place).
    int WholeBlocksInFlash() const
    {
        const auto flash = Flash();
        if (flash.size() != kFlashSize)
            return -1;
        std::size_t same = 0;
        while (same < image.size() && flash[kImageOffset + same] == image[same])
            ++same;
        const std::size_t blocks = same == image.size() ? (image.size() + 255) / 256 : same / 256;
        const std::size_t end = std::min(image.size(), blocks * 256);
        const bool restErased = std::all_of(flash.begin() + std::ptrdiff_t(kImageOffset + end), flash.end(),
                                            [](auto b) { return b == 0xFF; });
        return restErased ? int(blocks) : -1;
    }
    int ImageBlocks() const { return int((image.size() + 255) / 256); }

    // The outcomes kept in the user's records file.
    using Outcomes = std::vector<std::optional<RecordOutcome>>;
    Outcomes Recorded() const
    {
        std::string error;
        Outcomes outcomes;
        const auto store = records::HistoryStore::Open(records / "history.sqlite", error,
                                                       records::HistoryStore::Use::Read);
        EXPECT_TRUE(store) << error;
        if (!store)
            return outcomes;
        for (const auto& r : store->Query({}, error).value_or(std::vector<records::Record>{}))
            outcomes.push_back(r.outcome);
        return outcomes;
    }

    std::vector<std::uint8_t> image;
    fs::path records;
};

const std::vector<std::string> kUpdate = {"update", "--serial", "TS-0001"};

TEST_F(CliExe, UpdateWritesTheImageAndRecordsItInTheUsersFolder)
{
    Cli cli(kUpdate);
    ASSERT_TRUE(cli.Started());
    const auto r = cli.Finish();
    ASSERT_EQ(r.code, 0u) << r.err;
    EXPECT_EQ(LastLine(r.out).rfind("TS-0001: " + std::to_string(ImageBlocks()) +
                                        " blocks written. Bios is up to date (v1.3). [CPU 2B0031001151343338343036",
                                    0),
              0u)
        << r.out;
    EXPECT_EQ(WholeBlocksInFlash(), ImageBlocks());
    EXPECT_EQ(Recorded(), Outcomes{RecordOutcome::Written});
}

// As on Linux: the write's failure with the link's status, exit code 4, and no
// block written in part.
TEST_F(CliExe, UnitPulledMidWriteFailsAsOnLinux)
{
    Cli cli(kUpdate);
    const auto r = cli.Finish();
    EXPECT_EQ(r.code, 4u) << r.err;
    EXPECT_EQ(LastLine(r.err), "TS-0001: Error writing Flash: 0xE000 (Communication Error)") << r.err;
    const int blocks = WholeBlocksInFlash();
    EXPECT_GT(blocks, 0);
    EXPECT_LT(blocks, ImageBlocks());
    EXPECT_EQ(Recorded(), Outcomes{RecordOutcome::Failed});
}

// A second program's update while the first writes: the named mutex turns it
// away before it sends a frame, and the first completes.
TEST_F(CliExe, TwoProgramsMeetOnTheNamedMutex)
{
    Cli first({"-v", "update", "--serial", "TS-0001"});
    ASSERT_TRUE(first.ReadUntil("block 2/")) << "the write did not start";
    ASSERT_TRUE(first.Running());

    Cli second({"-v", "update", "--serial", "TS-0001"}, {{L"TESSARO_LOCK_WAIT_MS", L"0"}});
    const auto refused = second.Finish();
    EXPECT_EQ(refused.code, 4u) << refused.err;
    EXPECT_NE(refused.err.find("TS-0001 is in use by another update"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("Load Buffer"), std::string::npos) << "no frame of a write: " << refused.err;

    ASSERT_TRUE(first.Running());
    const auto done = first.Finish();
    EXPECT_EQ(done.code, 0u) << done.err;
    EXPECT_EQ(WholeBlocksInFlash(), ImageBlocks());
}

// Ctrl-C on the console while a block is written: that block ends whole and the
// program stops before the next one with Ctrl-C's exit code, as after SIGINT.
TEST_F(CliExe, CtrlCStopsTheWriteAtABlockBoundary)
{
    // Started from pipes, as under CTest, the test has no console to send Ctrl-C
    // on: it makes one, which the program shares, and lets Ctrl-C pass itself by.
    ::FreeConsole();
    ASSERT_TRUE(::AllocConsole());
    Cli cli({"-v", "update", "--serial", "TS-0001"});
    ASSERT_TRUE(cli.ReadUntil("block 3/")) << "the write did not start";
    ASSERT_TRUE(cli.Running());
    ASSERT_TRUE(::SetConsoleCtrlHandler(nullptr, TRUE));
    ASSERT_TRUE(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
    const auto r = cli.Finish();
    EXPECT_EQ(r.code, DWORD(128 + SIGINT)) << r.err;
    EXPECT_NE(r.err.find("Update stopped"), std::string::npos) << r.err;
    const int blocks = WholeBlocksInFlash();
    EXPECT_GE(blocks, 3);
    EXPECT_LT(blocks, ImageBlocks());
    EXPECT_EQ(Recorded(), Outcomes{RecordOutcome::Stopped});
}

// On a console the program's UTF-8 shows as the characters it stands for, whatever
// the console's code page was before, and that code page is given back after.
TEST(CliConsole, ShowsUtf8AndGivesTheCodePageBack)
{
    ::FreeConsole();
    ASSERT_TRUE(::AllocConsole());
    ASSERT_TRUE(::SetConsoleOutputCP(437));
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE console = ::CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                   &inherit, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(console, INVALID_HANDLE_VALUE);
    const std::wstring serial = L"T\u00c9ST-\u20ac\u4e2d";
    std::wstring command = L"\"" + HostPath(Env("TESSARO_TEST_CLI")).wstring() + L"\" --demo update --serial " + serial;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = console;
    si.hStdError = console;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi));
    EXPECT_EQ(test::WaitForChild(pi, 30000), 3u) << "no demo unit has that serial";

    CONSOLE_SCREEN_BUFFER_INFO info{};
    ASSERT_TRUE(::GetConsoleScreenBufferInfo(console, &info));
    std::wstring shown(std::size_t(info.dwSize.X) * std::size_t(info.dwCursorPosition.Y + 1), L' ');
    DWORD read = 0;
    ASSERT_TRUE(::ReadConsoleOutputCharacterW(console, shown.data(), DWORD(shown.size()), {0, 0}, &read));
    ::CloseHandle(console);
    EXPECT_NE(shown.find(L"No TESSARO device with serial \"" + serial + L"\""), std::wstring::npos) << Utf8(shown);
    EXPECT_EQ(::GetConsoleOutputCP(), 437u);
}

} // namespace
} // namespace tessaro
