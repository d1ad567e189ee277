#pragma once
#include "diag/debug_log.h"
#include "update/device_view.h"

#include <functional>
#include <string>
#include <vector>

namespace tessaro::test {

// A view that keeps what it was shown, for tests of identification and update.
struct RecordingView : DeviceView {
    std::string boot = "---", bios = "---", info = "---", status;
    bool startEnabled = false, exitEnabled = true, locked = false;
    int progressMax = 100, progress = 50, beeps = 0, pumps = 0, remembered = 0;
    bool force = false;
    std::vector<std::string> statusHistory;
    std::vector<int> progressHistory;
    std::function<void()> onPump;    // runs inside ProcessMessages
    std::function<bool()> stop;

    void SetBootLabel(const std::string& t) override { boot = t; }
    void SetBiosLabel(const std::string& t) override { bios = t; }
    void SetBiosInfo(const std::string& t) override { info = t; }
    void SetStatus(const std::string& t) override
    {
        status = t;
        statusHistory.push_back(t);
    }
    void SetStartEnabled(bool e) override { startEnabled = e; }
    void SetExitEnabled(bool e) override { exitEnabled = e; }
    void SetProgressMax(int m) override { progressMax = m; }
    void SetProgress(int p) override
    {
        progress = p;
        progressHistory.push_back(p);
    }
    void ProcessMessages() override
    {
        ++pumps;
        if (onPump)
            onPump();
    }
    void Beep() override { ++beeps; }
    bool ForceRequested() override { return force; }
    void RememberShownDevice() override { ++remembered; }
    void LockDeviceChoice(bool l) override { locked = l; }
    bool StopRequested() override { return stop && stop(); }
};

// A debug log that keeps its lines.
struct RecordingLog : DebugLog {
    void AddLine(const std::string& text) override { lines.push_back(text); }
    void AddNumber(std::int32_t value) override { lines.push_back(std::to_string(value)); }
    void HexDump(const std::uint8_t*, std::uint32_t count) override { lines.push_back("dump " + std::to_string(count)); }
    std::vector<std::string> lines;
};

} // namespace tessaro::test
