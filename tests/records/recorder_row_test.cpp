// What the recorder puts into a new row of the history file besides the unit's own
// answers: its name, its times and the device's texts in UTF-8.
#include "records/history_store.h"
#include "records/record_id.h"
#include "records/store_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace tessaro::records {
namespace {

namespace fs = std::filesystem;

std::int64_t NowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct TempFolder {
    fs::path path;
    TempFolder() : path(fs::temp_directory_path() / ("tessaro-record-id-" + NewRecordId().value_or("none")))
    {
        fs::create_directories(path);
    }
    ~TempFolder()
    {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

TEST(StoreRecorder, ARowKeepsItsNameTimesAndDeviceTextsAsUtf8)
{
    TempFolder dir;
    const fs::path file = dir.path / "history.sqlite";
    RecordStart start;
    start.serial = "TS-\xe9\x80"; // the ANSI code page: e acute and the euro sign
    RecordEnd end;
    end.outcome = RecordOutcome::Written;
    end.statusText = "Fertig \xfc";
    std::string id;
    const std::int64_t before = NowMs();
    {
        RecorderSetup setup;
        setup.file = file;
        StoreRecorder recorder(setup);
        std::string error;
        id = recorder.Open(start, error);
        ASSERT_FALSE(id.empty()) << error;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        recorder.Close(id, end);
    }
    const std::int64_t after = NowMs();

    std::string error;
    const auto store = HistoryStore::Open(file, error, HistoryStore::Use::Read);
    ASSERT_TRUE(store) << error;
    const auto rows = store->Query({}, error);
    ASSERT_TRUE(rows) << error;
    ASSERT_EQ(rows->size(), 1u);
    const Record& r = rows->front();
    EXPECT_EQ(r.id, id);
    EXPECT_EQ(r.serial, "TS-\xc3\xa9\xe2\x82\xac");
    EXPECT_EQ(r.statusText, "Fertig \xc3\xbc");
    // Milliseconds since the epoch, in UTC, as the clock of the machine says.
    EXPECT_GE(r.startedMs, before);
    ASSERT_TRUE(r.endedMs);
    EXPECT_GE(*r.endedMs, r.startedMs + 20);
    EXPECT_LE(*r.endedMs, after);
}

} // namespace
} // namespace tessaro::records
