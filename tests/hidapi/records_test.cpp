// update --all through the shipped hidapi backend keeps one record per unit, each
// under its own chip, whatever happened to the others.
#include "cli/exit_codes.h"
#include "cli/multi_commands.h"
#include "multi_rig.h"
#include "records/store_recorder.h"

namespace tessaro::test {
namespace {

TEST_F(MultiRig, UpdateAllRecordsEachUnitUnderItsChip)
{
    std::vector<std::shared_ptr<sim::TessaroModel>> models;
    for (int i = 0; i < 3; ++i) {
        sim::TessaroConfig config;
        config.firmware = OldFirmware();
        config.cpuIdentity[2] += std::uint32_t(i); // three chips
        models.push_back(std::make_shared<sim::TessaroModel>(config));
        Attach(u"REC-" + std::u16string(1, char16_t(u'A' + i)), models.back());
    }
    // Unit 1 is REC-B. The index counts from zero: blocks 0 to 4 go in and the sixth write is
    // refused, hence the 5 in blocksWritten below.
    models[1]->faults.push_back({cmd::kWriteFlash, 5, sim::AnswerFault::Kind::Status, sim::kWrongCryptCode});
    Start(3);

    records::StoreRecorder recorder(HistorySetup());
    cli::CliArgs args = Args(cli::Command::Update, true);
    args.recorder = &recorder;
    // Comes after Start, which has to see the three devices arrive before the list is held.
    link->HoldDeviceChanges();
    // One failed unit is enough for the failing exit code, though the other two are written.
    EXPECT_EQ(cli::RunUpdateAll(*link, image, args, console, workerClock), cli::kExitFailed);

    const auto rows = HistoryRows();
    ASSERT_EQ(rows.size(), 3u);
    std::set<std::string> chips;
    // Rows are told apart by serial, not position, because the units are updated on separate
    // threads and may finish in any order.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.serial);
        chips.insert(r.cpuId);
        EXPECT_EQ(r.cpuId.size(), 24u);
        EXPECT_EQ(r.biosBefore, "v1.2");
        if (r.serial == "REC-B") {
            EXPECT_EQ(r.outcome, RecordOutcome::Failed);
            EXPECT_EQ(r.statusCode, 0x80C3);
            EXPECT_EQ(r.blocksWritten, 5);
        } else {
            EXPECT_EQ(r.outcome, RecordOutcome::Written);
            EXPECT_EQ(r.biosAfter, "v1.3");
        }
    }
    // The set drops duplicates, so a row filed under another unit's chip would leave fewer than
    // three.
    EXPECT_EQ(chips.size(), 3u);
}

} // namespace
} // namespace tessaro::test
