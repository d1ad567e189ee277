// START UPDATE keeps each attempt in the history file and names it in the debug log.
#include "records/store_recorder.h"
#include "window_rig.h"

#include <gtest/gtest.h>

namespace tessaro::test {
namespace {

struct WindowRecords : ::testing::Test, WindowRig {
    std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "history.sqlite";
    std::vector<std::string> warnings;
    std::unique_ptr<records::StoreRecorder> store;

    void SetUp() override { MakeRecorder(); }
    void MakeRecorder()
    {
        records::RecorderSetup setup;
        setup.file = file;
        setup.toolVersion = "test";
        setup.imageVersion = "v1.3";
        setup.warn = [this](const std::string& w) { warnings.push_back(w); };
        store = std::make_unique<records::StoreRecorder>(setup);
        recorder = store.get();
    }

    // Reads the file through a store of its own, newest attempt first. A failed open or query
    // gives an empty list, which the caller's size check then reports.
    std::vector<records::Record> Rows()
    {
        std::string error;
        auto history = records::HistoryStore::Open(file, error);
        EXPECT_TRUE(history) << error;
        auto rows = history ? history->Query({}, error) : std::nullopt;
        return rows ? *rows : std::vector<records::Record>{};
    }
};

TEST_F(WindowRecords, EachStartUpdateLeavesOneClosedRow)
{
    auto model = AddTessaro(u"DEV-1");
    // The three clicks give three different ends: a refusal at block 5 with byte 0xC3 recorded as
    // 0x80C3, a full write once the fault is cleared, and nothing to write. Newest first, these
    // are rows 2, 1 and 0.
    model->faults = {{cmd::kWriteFlash, 5, sim::AnswerFault::Kind::Status, 0xC3}};
    auto& w = Open();
    w.ui.ButStart->click();
    model->faults.clear();
    w.ui.ButStart->click();
    w.ui.ButStart->click(); // now current

    const auto rows = Rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].outcome, RecordOutcome::Failed);
    EXPECT_EQ(rows[2].statusCode, 0x80C3);
    EXPECT_EQ(rows[2].blocksWritten, 5);
    EXPECT_EQ(rows[1].outcome, RecordOutcome::Written);
    EXPECT_EQ(rows[1].blocksWritten, 39);
    EXPECT_EQ(rows[1].biosAfter, "v1.3");
    EXPECT_EQ(rows[0].outcome, RecordOutcome::Current);
    for (const auto& r : rows) {
        EXPECT_EQ(r.serial, "DEV-1");
        // Three identity words of four bytes each, two hex digits per byte: 3 * 4 * 2 = 24.
        EXPECT_EQ(r.cpuId.size(), 24u);
        EXPECT_EQ(r.imageVersion, "v1.3");
        EXPECT_TRUE(debug.Text().contains(QString::fromStdString("Record " + r.id))) << r.id;
    }
    EXPECT_TRUE(warnings.empty());
}

TEST_F(WindowRecords, ARecordThatCannotBeWrittenLeavesTheUpdateAlone)
{
    // A folder where the file should be. SetUp's recorder may have made the file
    // already on its own thread: the folder comes before a recorder of the test's own.
    store.reset();
    std::filesystem::remove(file);
    std::filesystem::create_directories(file);
    MakeRecorder();
    auto model = AddTessaro(u"DEV-1");
    auto& w = Open();
    w.ui.ButStart->click();
    EXPECT_EQ(w.LastUpdate().outcome, UpdateOutcome::Written);
    EXPECT_EQ(model->blocksWritten, 39);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("record could not be written"), std::string::npos) << warnings[0];
}

} // namespace
} // namespace tessaro::test
