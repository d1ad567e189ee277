#pragma once
// Common ground of the fault sweeps: a recorded healthy update of the sample image,
// the step each of its frames belongs to, and a device that can be cut off.
#include "update/updater_rig.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tessaro::test {

// Passes every transfer to the boot-loader model until `cutAfterFrame` frames have
// gone through, then fails them all, as a device pulled from its port does before
// the system reports it gone. Keeps the commands that were tried after that.
struct CuttableDevice : sim::SimDevice {
    explicit CuttableDevice(std::shared_ptr<sim::TessaroModel> m) : model(std::move(m)) {}

    bool SetFeature(const std::uint8_t* buf, std::size_t len) override
    {
        if (Cut()) {
            sendsAfterCut.push_back(buf[2]);
            return false;
        }
        if (!model->SetFeature(buf, len))
            return false;
        ++frames;
        return true;
    }
    bool GetFeature(std::uint8_t* buf, std::size_t len) override
    {
        if (Cut()) {
            ++readsAfterCut;
            return false;
        }
        return model->GetFeature(buf, len);
    }
    bool Cut() const { return cutAfterFrame >= 0 && frames >= cutAfterFrame; }

    std::shared_ptr<sim::TessaroModel> model;
    int cutAfterFrame = -1;
    int frames = 0;
    std::vector<std::uint8_t> sendsAfterCut;
    int readsAfterCut = 0;
};

// What a frame of the healthy run is for.
struct Step {
    enum Kind { Identify, EnterBoot, Piece, Write, Leave, FinalIdentify } kind;
    int block = 0; // Piece, Write
    std::uint8_t command = 0;
};

inline std::vector<Step> Classify(const std::vector<std::array<std::uint8_t, 64>>& frames)
{
    std::vector<Step> steps;
    bool left = false;
    int block = 0;
    for (const auto& f : frames) {
        const std::uint8_t c = f[2];
        if (c == cmd::kSetMode && f[3] == cmd::kBootModeOn)
            steps.push_back({Step::EnterBoot, 0, c});
        else if (c == cmd::kSetMode)
            left = true, steps.push_back({Step::Leave, 0, c});
        else if (c == cmd::kLoadBuffer)
            steps.push_back({Step::Piece, block, c});
        else if (c == cmd::kWriteFlash)
            steps.push_back({Step::Write, block++, c});
        else
            steps.push_back({left ? Step::FinalIdentify : Step::Identify, 0, c});
    }
    return steps;
}

// The status panel's text when `step` fails with `code`.
inline std::string FailureText(const Step& step, std::uint16_t code)
{
    switch (step.kind) {
    case Step::EnterBoot: return "Can't set Bootmode\r\n" + StatusText(code);
    case Step::Piece:
    case Step::Write: return "Error writing Flash\r\n" + StatusText(code);
    default: break;
    }
    const char* question = step.command == cmd::kGetBootInfo      ? "Bootinfo"
                           : step.command == cmd::kGetCpuIdentity ? "CpuInfo"
                                                                  : "Biosinfo";
    return std::string("Error Reading ") + question + " = " + StatusText(code);
}

// One link for a whole sweep; each case plugs in a fresh device with the older Bios.
struct Sweep : ::testing::Test, UpdaterRig {
    std::shared_ptr<sim::TessaroModel> model;
    std::shared_ptr<CuttableDevice> device;
    std::string path;

    void SetUp() override { Start(); }

    void NewDevice()
    {
        if (!path.empty())
            Unplug();
        sim::TessaroConfig config;
        config.firmware = OldFirmware();
        model = std::make_shared<sim::TessaroModel>(std::move(config));
        device = std::make_shared<CuttableDevice>(model);
        Plug();
        updater = std::make_unique<BiosUpdater>(image, clock, &log); // nothing carried over from the last case
        updater->SetLink(link.get());
    }
    void Plug()
    {
        path = backend->Attach(TessaroAttributes(u"SWEEP"), device);
        Pump();
        ASSERT_EQ(link->Devices.size(), 1u);
    }
    void Unplug()
    {
        backend->Remove(path);
        path.clear();
        Pump();
    }
    UpdateResult Run()
    {
        view = RecordingView{};
        return UpdateEntry(*updater, view, 0);
    }

    // The frames of an update that nothing disturbs.
    std::vector<std::array<std::uint8_t, 64>> RecordHealthyRun()
    {
        NewDevice();
        const auto r = Run();
        EXPECT_EQ(r.outcome, UpdateOutcome::Written);
        EXPECT_TRUE(FlashHoldsImage(*model));
        return model->frames;
    }

    // "OK" and "Bios is up to date" are shown only over a flash that holds the image.
    void ExpectNoFalseSuccess()
    {
        if (view.status == "OK" || view.status == "Bios is up to date") {
            EXPECT_TRUE(FlashHoldsImage(*model)) << "success shown over a wrong flash";
        }
        EXPECT_TRUE(view.startEnabled && view.exitEnabled);
        EXPECT_EQ(view.progress, 0);
    }

    // A later run on the device, now healthy, leaves the image in its flash.
    void ExpectHealthyRunRepairs()
    {
        const auto r = Run();
        EXPECT_TRUE(r.outcome == UpdateOutcome::Written || r.outcome == UpdateOutcome::Current) << r.message;
        EXPECT_TRUE(FlashHoldsImage(*model));
        EXPECT_EQ(view.status, "Bios is up to date");
        EXPECT_FALSE(model->InBootMode());
    }
};

} // namespace tessaro::test
