// The device disappears after frame k of an update, for every frame of a healthy run.
#include "sweep_rig.h"

namespace tessaro::test {
namespace {

constexpr std::uint16_t kGone = status::kCommError;

TEST_F(Sweep, DeviceGoneAfterAnyFrame)
{
    const auto healthy = RecordHealthyRun();
    const auto steps = Classify(healthy);
    const int blocks = static_cast<int>(
        std::count_if(steps.begin(), steps.end(), [](const Step& s) { return s.kind == Step::Write; }));

    for (std::size_t k = 1; k <= healthy.size(); ++k) {
        const Step& step = steps[k - 1];
        char trace[96];
        std::snprintf(trace, sizeof trace, "device gone after frame %zu (command 0x%02X, block %d)", k,
                      unsigned(step.command), step.block);
        SCOPED_TRACE(trace);
        NewDevice();
        device->cutAfterFrame = static_cast<int>(k);
        const auto r = Run();
        ExpectNoFalseSuccess();
        EXPECT_LE(device->readsAfterCut, 1) << "a failed read is not repeated";

        // A lost piece surfaces at the next send of its block; the answer of any other
        // frame fails, which ends the run, except for leaving the boot mode, whose
        // answer is not examined: the final identification then finds the device gone.
        switch (step.kind) {
        case Step::Identify:
            EXPECT_EQ(r.outcome, UpdateOutcome::Failed);
            EXPECT_EQ(r.step, FailedStep::Identification);
            EXPECT_EQ(view.status, FailureText(step, kGone));
            EXPECT_TRUE(device->sendsAfterCut.empty());
            break;
        case Step::EnterBoot:
        case Step::Write:
        case Step::Piece: {
            EXPECT_EQ(r.outcome, UpdateOutcome::Failed);
            EXPECT_EQ(view.status, FailureText(step, kGone));
            EXPECT_EQ(r.blocksWritten, step.block);
            // A Write Flash that arrived was carried out, though its answer was lost.
            EXPECT_EQ(model->blocksWritten, step.block + (step.kind == Step::Write ? 1 : 0));
            EXPECT_EQ(view.beeps, 1);
            // Only the send that found the device gone (for a piece: the next piece, or
            // the Write Flash that reports the lost one); never Set Mode 0x00.
            const auto& tried = device->sendsAfterCut;
            if (step.kind == Step::Piece) {
                EXPECT_LE(tried.size(), 2u);
                EXPECT_EQ(std::count(tried.begin(), tried.end(), cmd::kSetMode), 0);
            } else {
                EXPECT_TRUE(tried.empty());
            }
            break;
        }
        case Step::Leave:
            // Every block taken, but a unit that is gone afterwards is not confirmed.
            EXPECT_EQ(r.outcome, UpdateOutcome::Failed);
            EXPECT_TRUE(r.AwaitsReturn());
            EXPECT_TRUE(FlashHoldsImage(*model));
            EXPECT_EQ(view.status, FailureText({Step::FinalIdentify, 0, cmd::kGetBootInfo}, kGone));
            EXPECT_EQ(device->sendsAfterCut, std::vector<std::uint8_t>{cmd::kGetBootInfo});
            break;
        case Step::FinalIdentify:
            EXPECT_EQ(r.outcome, UpdateOutcome::Failed);
            EXPECT_TRUE(r.AwaitsReturn());
            EXPECT_EQ(r.blocksWritten, blocks);
            EXPECT_TRUE(FlashHoldsImage(*model));
            EXPECT_EQ(view.status, FailureText(step, kGone));
            EXPECT_TRUE(device->sendsAfterCut.empty());
            break;
        }

        // Plugged in again: the same device, powered all along, now answers.
        Unplug();
        device->cutAfterFrame = -1;
        Plug();
        ExpectHealthyRunRepairs();
        if (HasFailure())
            break; // one case's messages are enough to read
    }
}

} // namespace
} // namespace tessaro::test
