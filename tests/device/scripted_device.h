#pragma once
#include "device/com_hid.h"
#include "sim/sim_device.h"
#include "support/seam_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <vector>

namespace tessaro::test {

// A device that answers with a script of reports, for faults that a well-behaved
// boot loader would never produce. When the script runs out, reads fail.
struct ScriptedDevice : sim::SimDevice {
    using Report = std::array<std::uint8_t, 64>;

    static Report Answer(std::uint8_t status, std::uint8_t echo, std::vector<std::uint8_t> data = {})
    {
        Report r{};
        r[0] = status;
        r[1] = echo;
        std::copy_n(data.begin(), std::min<std::size_t>(data.size(), 62), r.begin() + 2);
        return r;
    }

    bool SetFeature(const std::uint8_t* buf, std::size_t len) override
    {
        if (failSetAt >= 0 && static_cast<int>(sent.size()) == failSetAt)
            return false;
        Report r{};
        std::memcpy(r.data(), buf, std::min(len, r.size()));
        sent.push_back(r);
        return true;
    }
    bool GetFeature(std::uint8_t* buf, std::size_t len) override
    {
        ++reads;
        if (repeatLast && script.size() == 1) {
            std::memcpy(buf, script.front().data(), std::min(len, std::size_t{64}));
            return true;
        }
        if (script.empty())
            return false;
        std::memcpy(buf, script.front().data(), std::min(len, std::size_t{64}));
        script.pop_front();
        return true;
    }

    std::deque<Report> script;
    bool repeatLast = false;
    std::vector<Report> sent;
    int reads = 0;
    int failSetAt = -1; // 0-based frame whose sending fails
};

// A channel on the one listed device, which plays a script.
struct ScriptedLinkFixture : ::testing::Test {
    SeamRig rig;
    std::shared_ptr<ScriptedDevice> dev = std::make_shared<ScriptedDevice>();
    std::unique_ptr<TComHid> list;
    std::unique_ptr<hid::HidHandle> handle;
    std::unique_ptr<DeviceChannel> channel;

    void SetUp() override
    {
        rig.backend->Attach(TessaroAttributes(u"S1"), dev);
        list = std::make_unique<TComHid>(rig.backend, rig.clock, nullptr);
        Pump();
        ASSERT_EQ(list->Devices.size(), 1u);
        handle = list->HidCtrl->OpenHandle(*list->Devices[0].device, nullptr);
        ASSERT_TRUE(handle);
        channel = std::make_unique<DeviceChannel>(rig.clock, *handle);
    }
};

} // namespace tessaro::test
