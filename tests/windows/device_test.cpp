// The Windows HID backend through Wine's HID bus, on simulated units that the
// hidraw seam serves inside Wine's device service (see wine_seam_host.cpp; the
// units of each case are set by its CTest entry).
#include "common/clock.h"
#include "device/device_channel.h"
#include "platform/windows/ansi_text.h"
#include "platform/windows/win_hid_backend.h"
#include "test_loop.h"
#include "update/device_lock.h"
#include "update/write_code.h"
#include "wine_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

// MinGW's HID headers declare C functions without a C++ guard.
extern "C" {
#include <hidsdi.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

namespace tessaro {
namespace {

using namespace std::chrono_literals;
using hid::HidDeviceInfo;
using test::Env;
using test::ReadHostFile;
using test::ServiceTrace;

constexpr std::uint16_t kVendor = 0x16C0, kProduct = 0x2AA5, kRelease = 0x4320;
constexpr std::uint32_t kFlashBase = 0x08000000, kImageOffset = 0x2000;
constexpr std::size_t kBlocks = 32;

std::vector<HidDeviceInfo> Units(hid::HidBackend& backend)
{
    std::vector<HidDeviceInfo> units;
    for (auto& d : backend.Scan())
        if (d.vendorId == kVendor && d.productId == kProduct)
            units.push_back(std::move(d));
    return units;
}

// Wine's HID bus finds the units once its service has started with this process.
std::vector<HidDeviceInfo> WaitForUnits(hid::HidBackend& backend, std::size_t count)
{
    const auto end = std::chrono::steady_clock::now() + 20s;
    auto units = Units(backend);
    while (units.size() < count && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(50ms);
        units = Units(backend);
    }
    return units;
}

std::vector<std::uint8_t> TestImage()
{
    std::vector<std::uint8_t> image(kBlocks * 256);
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    return image;
}

struct Unit : testing::Test {
    void SetUp() override
    {
        auto units = WaitForUnits(backend, 1);
        ASSERT_EQ(units.size(), 1u) << "no unit on Wine's HID bus" << ServiceTrace();
        info = units[0];
        hid::OpenError error = hid::OpenError::Other;
        handle = backend.Open(info.path, &error);
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(error, hid::OpenError::None);
        channel = std::make_unique<DeviceChannel>(clock, *handle);
    }

    std::uint16_t Command(std::uint8_t command, std::span<std::uint8_t> answer = {})
    {
        channel->BeginCommand(command);
        return channel->Transact(answer, cmd::kWriteLimitMs);
    }
    std::uint16_t SetMode(std::uint8_t mode)
    {
        channel->BeginCommand(cmd::kSetMode);
        channel->AppendValue(ValueKind::Byte, mode);
        return channel->Transact({}, cmd::kQueryLimitMs);
    }
    std::uint16_t WriteCode()
    {
        std::array<std::uint8_t, 64> answer{};
        channel->BeginCommand(cmd::kGetCpuIdentity);
        channel->AppendValue(ValueKind::Byte, cmd::kCpuIdentityArg);
        EXPECT_EQ(channel->Transact(answer, cmd::kQueryLimitMs), 12u);
        return WriteCodeFromIdentity(std::span(answer).first<12>());
    }
    // Boot mode on, the image block by block: the status of the first block that
    // failed (kOk when none did) and the blocks written.
    std::pair<std::uint16_t, std::size_t> WriteImage(const std::vector<std::uint8_t>& image)
    {
        const std::uint16_t code = WriteCode();
        if (const auto s = SetMode(cmd::kBootModeOn); s != status::kOk)
            return {s, 0};
        for (std::size_t b = 0; b < image.size() / 256; ++b) {
            std::uint16_t s = channel->UploadBlock(std::span(image).subspan(b * 256, 256), 0, 256);
            if (s == status::kHostOk) {
                channel->BeginCommand(cmd::kWriteFlash);
                channel->AppendValue(ValueKind::Long, kFlashBase + kImageOffset + b * 256);
                channel->AppendValue(ValueKind::Word, code);
                s = channel->Transact({}, cmd::kWriteLimitMs);
            }
            if (s != status::kOk)
                return {s, b};
        }
        return {status::kOk, image.size() / 256};
    }
    std::vector<std::uint8_t> Flash() const { return ReadHostFile(Env("TESSARO_TEST_FLASH")); }

    SteadyClock clock;
    hid::WinHidBackend backend;
    HidDeviceInfo info;
    std::unique_ptr<hid::HidHandle> handle;
    std::unique_ptr<DeviceChannel> channel;
};

TEST(WinDevice, ListsUnitsWithSerialAndRelease)
{
    hid::WinHidBackend backend;
    auto units = WaitForUnits(backend, 2);
    ASSERT_EQ(units.size(), 2u) << ServiceTrace();
    ASSERT_EQ(::GetACP(), 1252u);
    std::sort(units.begin(), units.end(), [](const auto& a, const auto& b) { return a.serial < b.serial; });
    for (const auto& u : units) {
        EXPECT_EQ(u.version, kRelease);
        EXPECT_FALSE(u.path.empty());
    }
    EXPECT_NE(units[0].path, units[1].path);
    // The second unit's USB serial is the UTF-8 of "TS-000\u00e92": one UTF-16
    // character from the system, one byte in the ANSI code page.
    EXPECT_EQ(units[0].serial, u"TS-0001");
    EXPECT_EQ(units[1].serial, u"TS-000\u00e92");
    EXPECT_EQ(hid::AnsiText(units[1].serial), "TS-000\xe9"
                                              "2");
}

// Wine's own parser of the unit's report descriptor: numbered reports, a feature
// report of 64 bytes with its number, as the frames are, and an input report of
// 64 data bytes behind its number.
TEST_F(Unit, ReportsAreNumberedWithSixtyFourByteFeatures)
{
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, info.path.c_str(), -1, nullptr, 0);
    std::wstring path(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, info.path.c_str(), -1, path.data(), n);
    HANDLE h = ::CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    PHIDP_PREPARSED_DATA data = nullptr;
    ASSERT_TRUE(::HidD_GetPreparsedData(h, &data));
    HIDP_CAPS caps{};
    EXPECT_EQ(::HidP_GetCaps(data, &caps), HIDP_STATUS_SUCCESS);
    HIDP_VALUE_CAPS value{};
    USHORT values = 1;
    EXPECT_EQ(::HidP_GetValueCaps(HidP_Feature, &value, &values, data), HIDP_STATUS_SUCCESS);
    ::HidD_FreePreparsedData(data);
    ::CloseHandle(h);
    EXPECT_EQ(caps.FeatureReportByteLength, 64);
    EXPECT_EQ(caps.InputReportByteLength, 65);
    ASSERT_EQ(values, 1);
    EXPECT_EQ(value.ReportID, 2);
}

TEST_F(Unit, ReadsBootInfoAndCpuIdentity)
{
    std::array<std::uint8_t, 64> answer{};
    ASSERT_EQ(Command(cmd::kGetBootInfo, answer), 8u);
    EXPECT_EQ(answer[0], 'T');
    EXPECT_EQ(answer[1], 'B');
    EXPECT_EQ(answer[4], 2); // boot loader 2.1
    EXPECT_EQ(answer[5], 1);
    EXPECT_EQ(answer[6], 10); // required tool generation

    channel->BeginCommand(cmd::kGetCpuIdentity);
    channel->AppendValue(ValueKind::Byte, cmd::kCpuIdentityArg);
    ASSERT_EQ(channel->Transact(answer, cmd::kQueryLimitMs), 12u);
    const std::array<std::uint8_t, 12> identity = {0x2B, 0x00, 0x31, 0x00, 0x11, 0x51,
                                                   0x34, 0x33, 0x38, 0x34, 0x30, 0x36};
    EXPECT_TRUE(std::equal(identity.begin(), identity.end(), answer.begin()));

    // A command the boot loader does not know comes back as its status, not as data.
    EXPECT_EQ(Command(0x77, answer), status::kDeviceErrorBase | 0xC0);
}

TEST_F(Unit, UpdateWritesTheImageToFlash)
{
    const auto image = TestImage();
    const auto [s, blocks] = WriteImage(image);
    ASSERT_EQ(s, status::kOk) << StatusText(s);
    EXPECT_EQ(blocks, kBlocks);
    EXPECT_EQ(SetMode(cmd::kBootModeOff), status::kOk);

    const auto flash = Flash();
    ASSERT_EQ(flash.size(), 0x20000u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin() + kImageOffset));
    EXPECT_TRUE(std::all_of(flash.begin(), flash.begin() + kImageOffset, [](auto b) { return b == 0xFF; }))
        << "the boot loader's own flash is left alone";
    EXPECT_TRUE(
        std::all_of(flash.begin() + kImageOffset + image.size(), flash.end(), [](auto b) { return b == 0xFF; }));
}

// What a watching backend has told its loop: how often, the units listed at the
// last call, and whether every call came on the loop's thread.
struct Told {
    int calls = 0;
    std::size_t units = 0;
    bool onLoopThread = true;
};

void WatchInto(hid::WinHidBackend& backend, Told& told)
{
    const auto loopThread = std::this_thread::get_id();
    backend.Watch([&backend, &told, loopThread] {
        ++told.calls;
        told.units = Units(backend).size();
        told.onLoopThread = told.onLoopThread && std::this_thread::get_id() == loopThread;
    });
}

// Two watchers in each: one whose fallback scan comes too late for the waits, so
// that word must come from the system, and one with its fallback alone.
hid::WinHidBackend::Options ByNotification()
{
    return {30s, true};
}
hid::WinHidBackend::Options ByScan()
{
    return {100ms, false};
}

TEST_F(Unit, UnitPulledMidWrite)
{
    test::PostOnlyLoop loop;
    hid::WinHidBackend byNotification(ByNotification()), byScan(ByScan());
    Told notified, scanned;
    WatchInto(byNotification, notified);
    WatchInto(byScan, scanned);
    const auto [s, blocks] = WriteImage(TestImage());
    // Frame 40 is in the seventh block: two frames before the first, six a block.
    EXPECT_EQ(s, status::kCommError) << StatusText(s);
    EXPECT_EQ(blocks, 6u);

    // Gone from the list, and both watchers said so on the loop's thread. On a loaded
    // machine Wine's HID bus can be slow to send the removal: the notified watcher is
    // then told by its own fallback scan, which bounds the wait.
    EXPECT_TRUE(loop.RunUntil([&] { return scanned.calls > 0; }, 10s)) << "the scanning watcher was not told";
    EXPECT_TRUE(loop.RunUntil([&] { return notified.calls > 0; }, ByNotification().scanFallback + 10s))
        << "the notified watcher was told neither by Windows nor by its fallback scan";
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!Units(backend).empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(Units(backend).empty());
    EXPECT_TRUE(notified.onLoopThread);
    EXPECT_TRUE(scanned.onLoopThread);
    std::array<std::uint8_t, 64> answer{};
    EXPECT_EQ(Command(cmd::kGetBootInfo, answer), status::kCommError);

    hid::OpenError error = hid::OpenError::None;
    EXPECT_EQ(backend.Open(info.path, &error), nullptr);
    EXPECT_NE(error, hid::OpenError::None);

    const auto flash = Flash();
    ASSERT_EQ(flash.size(), 0x20000u);
    const auto image = TestImage();
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 6 * 256, flash.begin() + kImageOffset));
}

// The unit comes when the test makes its trigger file and goes when it removes it.
TEST(WinDevice, UnitPluggedAndPulledIsTold)
{
    test::PostOnlyLoop loop;
    hid::WinHidBackend byNotification(ByNotification()), byScan(ByScan());
    ASSERT_TRUE(Units(byScan).empty());
    Told notified, scanned;
    WatchInto(byNotification, notified);
    WatchInto(byScan, scanned);
    std::string trigger = Env("TESSARO_TEST_PLUG");
    std::replace(trigger.begin(), trigger.end(), '/', '\\');
    trigger = "Z:" + trigger;

    std::ofstream(trigger) << "plugged\n";
    EXPECT_TRUE(loop.RunUntil([&] { return notified.units == 1 && scanned.units == 1; }, 20s))
        << "told " << notified.calls << " and " << scanned.calls << " times" << ServiceTrace();
    std::remove(trigger.c_str());
    EXPECT_TRUE(loop.RunUntil([&] { return notified.units == 0 && scanned.units == 0; }, 10s))
        << "told " << notified.calls << " and " << scanned.calls << " times" << ServiceTrace();
    EXPECT_TRUE(notified.onLoopThread);
    EXPECT_TRUE(scanned.onLoopThread);
}

TEST_F(Unit, RefusedWrite)
{
    const auto [s, blocks] = WriteImage(TestImage());
    EXPECT_EQ(s, status::kDeviceErrorBase | 0xC4) << StatusText(s);
    EXPECT_EQ(blocks, 0u);
    const auto flash = Flash();
    ASSERT_EQ(flash.size(), 0x20000u);
    EXPECT_TRUE(std::all_of(flash.begin(), flash.end(), [](auto b) { return b == 0xFF; })) << "nothing written";
}

// Run as a second process by the test below: tries the unit's lock and answers
// through its exit code (3 when held by another update, 4 when taken).
TEST(WinDeviceProbe, TryLock)
{
    if (Env("TESSARO_LOCK_PROBE").empty())
        GTEST_SKIP() << "only run as a probe process";
    hid::WinHidBackend backend;
    const auto units = WaitForUnits(backend, 1);
    if (units.size() != 1)
        std::_Exit(1);
    const auto result = SystemDeviceLocks().TryLock(units[0].path, hid::AnsiText(units[0].serial));
    std::_Exit(result.lock ? 4 : result.held && result.error == InUseText("TS-0001") ? 3 : 2);
}

DWORD RunProbe()
{
    std::wstring exe;
    for (char c : Env("TESSARO_TEST_EXE"))
        exe.push_back(static_cast<wchar_t>(c));
    std::wstring command = L"\"" + exe + L"\" --gtest_filter=WinDeviceProbe.TryLock";
    ::SetEnvironmentVariableW(L"TESSARO_LOCK_PROBE", L"1");
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return 1000 + ::GetLastError();
    ::SetEnvironmentVariableW(L"TESSARO_LOCK_PROBE", nullptr);
    DWORD code = 999;
    if (::WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0)
        ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return code;
}

TEST_F(Unit, SecondProcessMeetsTheNamedMutex)
{
    auto held = SystemDeviceLocks().TryLock(info.path, hid::AnsiText(info.serial));
    ASSERT_NE(held.lock, nullptr) << held.error;
    held.lock->MarkUpdate(); // as an update's lock: the other process is told so
    EXPECT_EQ(RunProbe(), 3u) << "the other process finds the unit in use";
    held.lock.reset();
    EXPECT_EQ(RunProbe(), 4u) << "and takes it once released";
}

// The unit sends every frame it receives back as an input report.
TEST_F(Unit, InputReportsAndCancelledReads)
{
    hid::OpenError error = hid::OpenError::Other;
    auto reader = backend.OpenReader(info.path, &error);
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(reader->CanCancelRead());
    EXPECT_EQ(backend.InputReportLength(info.path), 65u);
    std::array<std::uint8_t, 65> buf{};
    EXPECT_EQ(reader->ReadInput(buf.data(), buf.size(), 30), 0) << "nothing sent: the wait times out";

    // A read already waiting (the one that timed out above, still queued) gets the
    // report; a report that comes before its read is kept for it.
    auto first = std::async(std::launch::async, [&] { return reader->ReadInput(buf.data(), buf.size(), 5000); });
    std::array<std::uint8_t, 64> answer{};
    ASSERT_EQ(Command(cmd::kGetBootInfo, answer), 8u);
    ASSERT_EQ(first.get(), 65);
    EXPECT_EQ(buf[0], 1); // input report 1 carrying the frame as sent: number 2, no payload, the command
    EXPECT_EQ(buf[1], 2);
    EXPECT_EQ(buf[2], 0);
    EXPECT_EQ(buf[3], cmd::kGetBootInfo);
    ASSERT_EQ(Command(0x77, answer), status::kDeviceErrorBase | 0xC0);
    ASSERT_EQ(reader->ReadInput(buf.data(), buf.size(), 5000), 65);
    EXPECT_EQ(buf[3], 0x77);

    auto read = std::async(std::launch::async, [&] { return reader->ReadInput(buf.data(), buf.size(), -1); });
    EXPECT_EQ(read.wait_for(200ms), std::future_status::timeout) << "an endless read waits";
    reader->CancelRead();
    ASSERT_EQ(read.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(read.get(), 0);
    EXPECT_EQ(reader->ReadInput(buf.data(), buf.size(), -1), 0) << "once cancelled, reads no longer wait";
}

} // namespace
} // namespace tessaro
