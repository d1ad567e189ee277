// Feature reports through the shipped backend: a report counts only when it went,
// or came, whole.
#include "double_rig.h"

#include "device/status.h"
#include "support/recording_view.h"
#include "update/bios_updater.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace tessaro::test {
namespace {

struct Exchange {
    const char* name;
    hiddouble::Faults faults;
};

hiddouble::Faults ShortSend(int bytes)
{
    hiddouble::Faults f;
    f.shortSendAt = 1;
    f.shortSendBytes = bytes;
    return f;
}

hiddouble::Faults GetResult(int result)
{
    hiddouble::Faults f;
    f.getFeatureAt = 1;
    f.getFeatureResult = result;
    return f;
}

void PrintTo(const Exchange& c, std::ostream* os)
{
    *os << c.name;
}

class HidapiExchange : public DoubleRig, public ::testing::WithParamInterface<Exchange> {};

TEST_P(HidapiExchange, APartialReportIsACommunicationError)
{
    std::string path;
    Tessaro(u"X", &path);
    TComHid link(MakeBackend(), clock, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return link.Devices.size() == 1; }));
    hiddouble::SetFaults(path, GetParam().faults);
    auto handle = link.HidCtrl->OpenHandle(*link.Devices[0].device, nullptr);
    ASSERT_TRUE(handle);
    DeviceChannel channel(clock, *handle);
    std::array<std::uint8_t, 64> answer{};
    channel.BeginCommand(cmd::kGetBootInfo);
    EXPECT_EQ(channel.Transact(answer, 100), status::kCommError);
    // The next exchange is whole again and goes through.
    channel.BeginCommand(cmd::kGetBootInfo);
    EXPECT_LT(channel.Transact(answer, 100), 0x100);
}

INSTANTIATE_TEST_SUITE_P(, HidapiExchange,
                         ::testing::Values(Exchange{"SendNothing", ShortSend(0)}, Exchange{"SendHalf", ShortSend(32)},
                                           Exchange{"SendOneShort", ShortSend(63)},
                                           Exchange{"GetFailed", GetResult(-1)}, Exchange{"GetNothing", GetResult(0)},
                                           Exchange{"GetHalf", GetResult(32)}, Exchange{"GetOneShort", GetResult(63)}),
                         [](const auto& instance) { return std::string(instance.param.name); });

struct HidapiUpdate : DoubleRig {
    LoadedImage image = *LoadImage(MakeSampleImage()).image;
    RecordingView view;
    RecordingLog log;

    // Runs the whole update of one device through the backend; faults are set once it is listed.
    UpdateResult Run(const std::string& path, const hiddouble::Faults& faults)
    {
        TComHid link(MakeBackend(), clock, nullptr);
        if (!PumpUntil([&] { return link.Devices.size() == 1; }))
            return {};
        hiddouble::SetFaults(path, faults);
        BiosUpdater updater(image, clock, &log);
        updater.SetLink(&link);
        return UpdateEntry(updater, view, 0);
    }
};

TEST_F(HidapiUpdate, APieceLostOnTheWayFailsTheWriteInsteadOfCommittingStaleBytes)
{
    // A clean run finds the set-feature call that carries a piece of the third block.
    std::string path;
    auto clean = Tessaro(u"CLEAN", &path);
    ASSERT_EQ(Run(path, {}).outcome, UpdateOutcome::Written);
    ASSERT_EQ(view.status, "Bios is up to date");
    int writes = 0, lostCall = 0;
    for (std::size_t i = 0; i < clean->frames.size() && lostCall == 0; ++i) {
        if (clean->frames[i][2] == cmd::kWriteFlash)
            ++writes;
        else if (clean->frames[i][2] == cmd::kLoadBuffer && writes == 2)
            lostCall = static_cast<int>(i) + 2; // the second piece of that block, 1-based
    }
    ASSERT_GT(lostCall, 0);
    hiddouble::Unplug(path);

    auto model = Tessaro(u"LOSSY", &path);
    hiddouble::Faults faults;
    faults.shortSendAt = lostCall;
    const UpdateResult r = Run(path, faults);
    EXPECT_EQ(r.outcome, UpdateOutcome::Failed);
    EXPECT_EQ(r.message.rfind("Error writing Flash", 0), 0u) << r.message;
    EXPECT_NE(view.status, "Bios is up to date");
    EXPECT_EQ(model->blocksWritten, 2) << "the block with the lost piece was committed";
}

} // namespace
} // namespace tessaro::test

namespace tessaro::test {
namespace {

// A device reporting every millisecond while an update holds the UI thread (it pumps
// once per block): every report reaches the log, in order, with no line of drops.
// Whether the reader keeps up in real time is the benchmark's business (flood); the
// reader reading while the UI thread does not pump is shown in the backend's tests.
TEST_F(HidapiUpdate, InputReportsAtOnePerMillisecondAllReachTheLogAcrossAnUpdate)
{
    std::string path;
    Tessaro(u"FLOOD", &path);
    TComHid link(MakeBackend(), RealClock(), &log);
    ASSERT_TRUE(PumpUntil([&] { return link.Devices.size() == 1; }));
    view.onPump = [] { PumpLoopRounds(1); };

    std::atomic<bool> done{false};
    int pushed = 0;
    std::thread device([&] {
        auto next = std::chrono::steady_clock::now();
        while (!done) {
            const auto n = static_cast<std::uint8_t>(pushed % 60 + 1);
            std::vector<std::uint8_t> report(n + 1u, n);
            report[0] = 1;
            hiddouble::PushInput(path, report);
            ++pushed;
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
        }
    });
    BiosUpdater updater(image, RealClock(), &log);
    updater.SetLink(&link);
    const UpdateResult result = UpdateEntry(updater, view, 0);
    done = true;
    device.join();
    EXPECT_EQ(result.outcome, UpdateOutcome::Written);

    const auto reports = [&] {
        std::vector<std::string> plain;
        for (const auto& line : log.lines)
            if (line.rfind("Plain: ", 0) == 0)
                plain.push_back(line);
        return plain;
    };
    ASSERT_TRUE(PumpUntil([&] { return static_cast<int>(reports().size()) >= pushed; }));
    EXPECT_TRUE(std::none_of(log.lines.begin(), log.lines.end(),
                             [](const std::string& l) { return l.find("dropped") != std::string::npos; }));
    const auto plain = reports();
    ASSERT_EQ(static_cast<int>(plain.size()), pushed);
    for (int i = 0; i < pushed; ++i)
        ASSERT_EQ(plain[static_cast<std::size_t>(i)], "Plain: " + std::to_string(i % 60 + 1)) << "report " << i;
}

} // namespace
} // namespace tessaro::test
