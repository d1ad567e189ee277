// A finished result amended after its run: the fields every output renders and the
// record change together, and only once.
#include "update/bios_updater.h"
#include "update/result_amendments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaro {
namespace {

constexpr const char* kA = "AAAAAAAAAAAAAAAAAAAAAAAA";
constexpr const char* kB = "BBBBBBBBBBBBBBBBBBBBBBBB";

// Keeps the amendments it is told, as lines.
struct Amendments final : UpdateRecorder {
    std::vector<std::string> told;
    std::string Open(const RecordStart&, std::string&) override { return "r1"; }
    void Close(const std::string&, const RecordEnd&) override {}
    void Returned(const std::string& id, const RecordEnd& end) override
    {
        told.push_back("back " + id + " " + (end.outcome == RecordOutcome::Written ? "written " : "failed ") +
                       end.biosAfter + " " + std::to_string(end.statusCode) + " " + end.statusText);
    }
    void IdentityConflict(const std::string& id) override { told.push_back("conflict " + id); }
};

// A write whose unit left its boot loader unidentified, its record closed as failed.
UpdateResult Awaiting(const std::string& recordId)
{
    UpdateResult write;
    write.outcome = UpdateOutcome::Failed;
    write.step = FailedStep::Confirmation;
    write.message = write.status = "Error reading Bios version\r\nNo answer";
    write.blocksWritten = 39;
    write.unit = {kA, "1-1"};
    write.recordId = recordId;
    return write;
}

TEST(ResultAmendments, AWrittenUnitBackIsWrittenOnlyWhenTheSameChipReportsTheImage)
{
    const char* const kNotTaken = "Bios write not taken\r\nThe device reports Bios v1.2 after 39 blocks were written";
    const char* const kOtherChip =
        "Bios not confirmed\r\nAnother unit (CPU BBBBBBBBBBBBBBBBBBBBBBBB) answered in its place";
    const struct {
        const char* name;
        const char* cpu;
        const char* bios;
        bool upToDate;
        const char* recordId;
        UpdateOutcome outcome;
        const char* message;
    } cases[] = {
        {"the same chip at the image's Bios", kA, "v1.3", true, "r1", UpdateOutcome::Written, ""},
        {"written without a record: nothing to amend there", kA, "v1.3", true, "", UpdateOutcome::Written, ""},
        {"the same chip at its old Bios", kA, "v1.2", false, "r1", UpdateOutcome::Failed, kNotTaken},
        {"another chip, even at the image's Bios", kB, "v1.3", true, "r1", UpdateOutcome::Failed, kOtherChip},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Identification back;
        back.answered = true;
        back.unit = {c.cpu, "1-1"};
        back.biosVersion = c.bios;
        back.upToDate = c.upToDate;
        Amendments recorder;
        UpdateResult write = Awaiting(c.recordId);
        WrittenUnitBack(write, back, &recorder);
        EXPECT_EQ(write.outcome, c.outcome);
        EXPECT_EQ(write.message, c.message);
        // What the status panel, the tables and the record show is the amended value.
        EXPECT_EQ(write.status, c.outcome == UpdateOutcome::Written ? std::string("Bios is up to date") : c.message);
        EXPECT_EQ(write.step, c.outcome == UpdateOutcome::Written ? FailedStep::None : FailedStep::Confirmation);
        EXPECT_EQ(write.biosAfter, c.bios);
        EXPECT_TRUE(write.identifiedAfter);
        EXPECT_FALSE(write.AwaitsReturn());
        EXPECT_EQ(write.unit.cpuId, kA) << "the unit stays the one written";
        // The record ends as the amended result: outcome, status code and text, Bios after.
        const std::string told = std::string("back r1 ") +
                                 (c.outcome == UpdateOutcome::Written ? "written " : "failed ") + c.bios + " -1 " +
                                 c.message;
        EXPECT_EQ(recorder.told, *c.recordId ? std::vector<std::string>{told} : std::vector<std::string>{});
    }
}

TEST(ResultAmendments, AnIdentityConflictIsNamedOnceOnTheResultAndItsRecord)
{
    Amendments recorder;
    UpdateResult result = Awaiting("r1");
    EXPECT_TRUE(IdentityConflictFound(result, &recorder));
    EXPECT_FALSE(IdentityConflictFound(result, &recorder)) << "named already";
    EXPECT_TRUE(result.identityConflict);
    EXPECT_EQ(recorder.told, std::vector<std::string>{"conflict r1"});

    // Confirming the write later keeps the conflict named, and records only the confirmation.
    Identification back;
    back.answered = true;
    back.unit = result.unit;
    back.biosVersion = "v1.3";
    back.upToDate = true;
    WrittenUnitBack(result, back, &recorder);
    EXPECT_TRUE(result.identityConflict);
    EXPECT_EQ(recorder.told, (std::vector<std::string>{"conflict r1", "back r1 written v1.3 -1 "}));

    UpdateResult unrecorded = Awaiting("");
    EXPECT_TRUE(IdentityConflictFound(unrecorded, nullptr));
    EXPECT_TRUE(unrecorded.identityConflict);
}

} // namespace
} // namespace tessaro
