#pragma once
// The shipped hidapi backend with the distribution's libhidapi-hidraw below it, on
// the seam under hidapi (libudev and hidraw nodes), with TESSARO devices plugged in.
#include "device/com_hid.h"
#include "hiddouble/hid_double.h"
#include "platform/hidapi_backend.h"
#include "sim/tessaro_model.h"
#include "support/fake_clock.h"
#include "support/sim_rig.h"
#include "support/udev_control.h"

#include "support/loop_pump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

namespace tessaro::test {

inline hiddouble::DeviceAttributes TessaroNode(std::u16string serial)
{
    return {kTessaroVendorId, kTessaroProductId, kTessaroVersion, std::move(serial), {}};
}

// Pumps events until `done` holds or five seconds pass.
template <typename F>
bool PumpUntil(F done)
{
    return PumpLoopUntil(done);
}

struct DoubleRig : ::testing::Test {
    FakeClock clock;
    // Stands for /run/udev/control: listened on while "the daemon runs".
    std::filesystem::path udevControl = std::filesystem::temp_directory_path() /
                                        ("tessaro-udev-control-" + std::to_string(::getpid()));
    UdevControl control{udevControl};
    bool madeBackend = false;
    int contextsAtStart = 0;

    void SetUp() override
    {
        hiddouble::Reset();
        SetDaemon(true);
        contextsAtStart = hiddouble::InitCalls();
    }
    void TearDown() override
    {
        if (madeBackend) {
            EXPECT_GT(hiddouble::InitCalls(), contextsAtStart) << "the backend's calls did not reach the seam";
        }
        hiddouble::Reset();
        control.Set(UdevControl::State::Absent);
    }

    void SetDaemon(bool running)
    {
        ASSERT_TRUE(control.Set(running ? UdevControl::State::Listening : UdevControl::State::Absent));
    }

    std::shared_ptr<hid::HidapiBackend> MakeBackend(int rescanMs = 20)
    {
        madeBackend = true;
        return std::make_shared<hid::HidapiBackend>(hid::HidapiBackend::Options{udevControl.string(), rescanMs});
    }

    std::shared_ptr<sim::TessaroModel> Tessaro(std::u16string serial, std::string* path = nullptr)
    {
        sim::TessaroConfig config;
        config.firmware = OldFirmware();
        auto model = std::make_shared<sim::TessaroModel>(config);
        auto p = hiddouble::Plug(TessaroNode(std::move(serial)), model);
        if (path)
            *path = p;
        return model;
    }
};

} // namespace tessaro::test
