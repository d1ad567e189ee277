// Every answer of a healthy update replaced in turn by each refusal status and by
// a device that stays busy.
#include "sweep_rig.h"

namespace tessaro::test {
namespace {

using Kind = sim::AnswerFault::Kind;

struct Refusal {
    Kind kind;
    std::uint8_t status; // for Kind::Status
    std::uint16_t code;  // what the tool makes of it
};

std::string Describe(const Refusal& r, const char* statusPrefix)
{
    if (r.kind == Kind::BusyForever)
        return "BusyForever";
    char text[8];
    std::snprintf(text, sizeof text, "%02X", unsigned(r.status));
    return statusPrefix + std::string(text);
}

// Names the cases in test listings.
void PrintTo(const Refusal& r, std::ostream* os)
{
    *os << Describe(r, "status byte 0x");
}
std::string Name(const ::testing::TestParamInfo<Refusal>& info)
{
    return Describe(info.param, "Status");
}

std::vector<Refusal> AllRefusals()
{
    std::vector<Refusal> r;
    for (int s = 0xC0; s <= 0xC8; ++s)
        r.push_back({Kind::Status, static_cast<std::uint8_t>(s), static_cast<std::uint16_t>(0x8000 | s)});
    r.push_back({Kind::BusyForever, 0, status::kTimeout});
    return r;
}

struct RefusalSweep : Sweep, ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalSweep, EveryAnswerRefusedInTurn)
{
    const Refusal refusal = GetParam();
    const auto healthy = RecordHealthyRun();
    const auto steps = Classify(healthy);

    // Answers are numbered over the frames that get one: all but the block pieces.
    int answer = 0;
    for (std::size_t frame = 0; frame < healthy.size(); ++frame) {
        const Step& step = steps[frame];
        if (step.kind == Step::Piece)
            continue;
        SCOPED_TRACE("answer " + std::to_string(answer) + " (frame " + std::to_string(frame) + ")");
        NewDevice();
        model->faults = {{-1, answer++, refusal.kind, refusal.status}};
        const auto r = Run();
        ExpectNoFalseSuccess();

        if (step.kind == Step::Leave) {
            // Not examined: the final identification follows and finds the boot mode still
            // on, no Bios of the image's version: not confirmed, though the flash holds it.
            EXPECT_EQ(r.outcome, UpdateOutcome::Failed);
            EXPECT_EQ(r.step, FailedStep::Confirmation);
            EXPECT_TRUE(FlashHoldsImage(*model));
            EXPECT_EQ(model->frames.size(), healthy.size());
        } else {
            EXPECT_EQ(model->frames.size(), frame + 1) << "nothing is sent after a refused step";
            EXPECT_EQ(view.status, FailureText(step, refusal.code));
        }
        switch (step.kind) {
        case Step::Identify:
            EXPECT_EQ(r.outcome, UpdateOutcome::Failed);
            EXPECT_EQ(r.step, FailedStep::Identification);
            break;
        case Step::EnterBoot:
        case Step::Write:
            EXPECT_EQ(r.outcome, UpdateOutcome::Failed);
            EXPECT_EQ(r.blocksWritten, step.block);
            EXPECT_EQ(view.beeps, 1);
            break;
        case Step::FinalIdentify:
            EXPECT_EQ(r.outcome, UpdateOutcome::Failed);
            EXPECT_TRUE(r.AwaitsReturn());
            EXPECT_TRUE(FlashHoldsImage(*model));
            break;
        default: break;
        }

        model->faults.clear();
        ExpectHealthyRunRepairs();
        if (HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusalSweep, ::testing::ValuesIn(AllRefusals()), Name);

} // namespace
} // namespace tessaro::test
