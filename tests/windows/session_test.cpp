// The update as the command line runs it, under Wine: the device list on the
// Windows HID backend and the core's own loop, a UnitSession of the list's entry,
// the stop that Ctrl-C asks for, and the attempt's record in a history file. The
// units are simulated behind Wine's HID bus (see wine_seam_host.cpp); each case's
// CTest entry sets them.
#include "cli/interrupt.h"
#include "common/clock.h"
#include "common/run_loop.h"
#include "device/com_hid.h"
#include "platform/windows/win_hid_backend.h"
#include "records/history_store.h"
#include "records/store_recorder.h"
#include "update/bios_updater.h"
#include "update/image_resource.h"

#include "wine_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace tessaro {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::size_t kImageOffset = 0x2000;

std::string Env(const char* name)
{
    const char* v = std::getenv(name);
    return v ? v : "";
}

// A file of the build machine, through the drive Wine maps to its root.
fs::path HostPath(std::string path)
{
    std::replace(path.begin(), path.end(), '/', '\\');
    return fs::path("Z:" + path);
}

std::vector<std::uint8_t> ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Lets what is queued on the loop run, once: as the command line's update pumps.
void PumpEvents()
{
    bool passed = false;
    CurrentLoop().Post([&passed] { passed = true; });
    CurrentLoop().RunUntil([&passed] { return passed; }, 1h);
}

// Follows the write as the command line's view does, and lets a case act as a
// block starts.
struct Follower final : cli::InterruptFollower {
    std::function<void(int)> onBlock;
    void BlockStarted(int index, int position) override
    {
        InterruptFollower::BlockStarted(index, position);
        if (onBlock)
            onBlock(index);
    }
};

struct Outcome {
    bool listed = false;
    UpdateResult result;
    std::vector<records::Record> rows;
};

// The first unit on Wine's HID bus once its device service has found it.
bool WaitForUnit(TComHid& link)
{
    return CurrentLoop().RunUntil([&] { return link.Devices.size() == 1; }, 20s);
}

// The command line's `update` of the list's only unit, recorded into `history`.
Outcome UpdateTheUnit(const fs::path& history, std::function<void(int)> onBlock = {})
{
    Outcome out;
    RunLoop loop;
    TComHid link(std::make_shared<hid::WinHidBackend>(), RealClock(), nullptr);
    out.listed = WaitForUnit(link);
    ImageLoadResult image = LoadEmbeddedImage();
    if (!out.listed || !image)
        return out;
    records::RecorderSetup setup;
    setup.file = history;
    setup.toolVersion = "1.0.0";
    setup.imageVersion = "v1.3";
    {
        records::StoreRecorder recorder(setup);
        BiosUpdater updater(*image.image, RealClock(), nullptr);
        updater.SetLink(&link);
        updater.SetWriteOnlyAfterIdentification(true);
        updater.SetRecorder(&recorder);
        UnitSession unit(updater.Link(), 0);
        Follower follower;
        follower.onBlock = std::move(onBlock);
        unit.Observe(&follower);
        unit.StopWhen([] { return cli::InterruptGuard::Requested(); });
        unit.PumpWith(PumpEvents);
        out.result = updater.ButStartClick(unit);
    }
    std::string error;
    if (const auto store = records::HistoryStore::Open(history, error, records::HistoryStore::Use::Read))
        out.rows = store->Query({}, error).value_or(std::vector<records::Record>{});
    return out;
}

struct Session : testing::Test {
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("tessaro-session-" + std::to_string(::GetCurrentProcessId()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        history = dir / "history.sqlite";
        const auto bytes = EmbeddedImageBytes();
        ASSERT_TRUE(bytes);
        image = *bytes;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::vector<std::uint8_t> Flash() const { return ReadFile(HostPath(Env("TESSARO_TEST_FLASH"))); }
    // Whether the flash holds the image's first `bytes` where the Bios goes.
    bool FlashHoldsImage(std::size_t bytes) const
    {
        const auto flash = Flash();
        return flash.size() == 0x20000 && bytes <= image.size() &&
               std::equal(image.begin(), image.begin() + std::ptrdiff_t(bytes), flash.begin() + kImageOffset);
    }
    bool FlashUntouched() const
    {
        const auto flash = Flash();
        return flash.size() == 0x20000 && std::all_of(flash.begin(), flash.end(), [](auto b) { return b == 0xFF; });
    }

    fs::path dir, history;
    std::vector<std::uint8_t> image;
};

std::size_t Blocks(std::size_t bytes)
{
    return (bytes + 255) / 256;
}

TEST_F(Session, UpdateWritesTheImageAndRecordsIt)
{
    const Outcome out = UpdateTheUnit(history);
    ASSERT_TRUE(out.listed) << "no unit on Wine's HID bus" << test::ServiceTrace();
    EXPECT_EQ(out.result.outcome, UpdateOutcome::Written) << out.result.message;
    EXPECT_EQ(std::size_t(out.result.blocksWritten), Blocks(image.size()));
    EXPECT_TRUE(out.result.upToDate);
    EXPECT_EQ(out.result.biosAfter, "v1.3");
    EXPECT_TRUE(FlashHoldsImage(image.size()));
    ASSERT_EQ(out.rows.size(), 1u);
    EXPECT_EQ(out.rows[0].id, out.result.recordId);
    EXPECT_EQ(out.rows[0].outcome, RecordOutcome::Written);
    EXPECT_EQ(out.rows[0].serial, "TS-0001");
    EXPECT_EQ(out.rows[0].biosAfter, "v1.3");
}

// The unit goes with its 40th frame, a few blocks into the write.
TEST_F(Session, UnitPulledMidWriteFailsAndIsRecordedSo)
{
    const Outcome out = UpdateTheUnit(history);
    ASSERT_TRUE(out.listed);
    EXPECT_EQ(out.result.outcome, UpdateOutcome::Failed);
    EXPECT_EQ(out.result.step, FailedStep::Write);
    EXPECT_GT(out.result.blocksWritten, 0);
    EXPECT_LT(std::size_t(out.result.blocksWritten), Blocks(image.size()));
    EXPECT_TRUE(FlashHoldsImage(std::size_t(out.result.blocksWritten) * 256));
    ASSERT_EQ(out.rows.size(), 1u);
    EXPECT_EQ(out.rows[0].outcome, RecordOutcome::Failed);
    EXPECT_EQ(out.rows[0].blocksWritten, out.result.blocksWritten);
}

// Every Write Flash is refused with an illegal value.
TEST_F(Session, RefusedWriteFailsWithTheUnitsStatus)
{
    const Outcome out = UpdateTheUnit(history);
    ASSERT_TRUE(out.listed);
    EXPECT_EQ(out.result.outcome, UpdateOutcome::Failed);
    EXPECT_EQ(out.result.step, FailedStep::Write);
    EXPECT_EQ(out.result.statusCode, int(status::kDeviceErrorBase | 0xC4));
    EXPECT_EQ(out.result.blocksWritten, 0);
    EXPECT_TRUE(FlashUntouched());
    ASSERT_EQ(out.rows.size(), 1u);
    EXPECT_EQ(out.rows[0].outcome, RecordOutcome::Failed);
    EXPECT_EQ(out.rows[0].statusCode, out.result.statusCode);
}

// Ctrl-C while the fourth block is written: that block ends whole, and the write
// stops before the next one, as on Linux after SIGINT.
TEST_F(Session, CtrlCStopsTheWriteAtABlockBoundary)
{
    // Started from pipes, as under CTest, the program has no console to get
    // Ctrl-C from: it is given one, of its own.
    ::FreeConsole();
    ASSERT_TRUE(::AllocConsole());
    const cli::InterruptGuard guard;
    constexpr int kStopIn = 3;
    bool sent = false;
    const Outcome out = UpdateTheUnit(history, [&](int block) {
        if (block != kStopIn || sent)
            return;
        sent = ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
        // The console's handler runs on a thread of its own.
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!cli::InterruptGuard::Requested() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(2ms);
    });
    ASSERT_TRUE(out.listed);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(cli::InterruptGuard::Requested());
    EXPECT_EQ(cli::InterruptGuard::ExitCode(), 128 + SIGINT);
    EXPECT_EQ(out.result.outcome, UpdateOutcome::Stopped);
    EXPECT_EQ(out.result.step, FailedStep::Stop);
    EXPECT_EQ(out.result.blocksWritten, kStopIn + 1);
    EXPECT_TRUE(FlashHoldsImage(std::size_t(kStopIn + 1) * 256));
    const auto flash = Flash();
    ASSERT_EQ(flash.size(), 0x20000u);
    EXPECT_TRUE(std::all_of(flash.begin() + kImageOffset + (kStopIn + 1) * 256, flash.end(), [](auto b) {
        return b == 0xFF;
    })) << "nothing after the stop";
    ASSERT_EQ(out.rows.size(), 1u);
    EXPECT_EQ(out.rows[0].outcome, RecordOutcome::Stopped);
}

// Run as a second process by the test below: the same update, answering with its
// outcome as exit code.
TEST(SessionProbe, Update)
{
    if (Env("TESSARO_SESSION_PROBE").empty())
        GTEST_SKIP() << "only run as a probe process";
    const Outcome out = UpdateTheUnit(fs::path(::_wgetenv(L"TESSARO_SESSION_PROBE")));
    std::_Exit(out.listed ? 10 + int(out.result.outcome) : 1);
}

DWORD RunProbe(const fs::path& history)
{
    wchar_t self[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = L"\"" + std::wstring(self) + L"\" --gtest_filter=SessionProbe.Update";
    ::SetEnvironmentVariableW(L"TESSARO_SESSION_PROBE", history.c_str());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                                          &pi);
    ::SetEnvironmentVariableW(L"TESSARO_SESSION_PROBE", nullptr);
    if (!started)
        return 1000 + ::GetLastError();
    return test::WaitForChild(pi, 30000);
}

// While this process holds the unit for an update, another one's update sends it
// no frame: it meets the named mutex, ends in use, and records that.
TEST_F(Session, SecondProcessFindsTheUnitInUse)
{
    RunLoop loop;
    TComHid link(std::make_shared<hid::WinHidBackend>(), RealClock(), nullptr);
    ASSERT_TRUE(WaitForUnit(link));
    auto held = SystemDeviceLocks().TryLock(link.Devices[0].device->Path(), link.Devices[0].text);
    ASSERT_NE(held.lock, nullptr) << held.error;
    held.lock->MarkUpdate();
    EXPECT_EQ(RunProbe(history), DWORD(10 + int(UpdateOutcome::InUse)));
    held.lock.reset();
    EXPECT_TRUE(FlashUntouched()) << "not a frame of a write went out";

    std::string error;
    const auto store = records::HistoryStore::Open(history, error, records::HistoryStore::Use::Read);
    ASSERT_TRUE(store) << error;
    const auto rows = store->Query({}, error);
    ASSERT_TRUE(rows) << error;
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].outcome, RecordOutcome::InUse);
}

} // namespace
} // namespace tessaro
