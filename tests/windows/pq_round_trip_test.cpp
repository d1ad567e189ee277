// libpq as built for Windows, against a real PostgreSQL server: a row with texts
// that need care (a quote, characters outside ASCII) goes there and back as
// parameters; and the records' push of a history file's rows, as the program sends
// them. The server's address comes from TESSARO_TEST_PG (pq_round_trip.sh).
#include "records/history_store.h"
#include "records/record_id.h"
#include "records/server_push.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

// The text travels as a parameter, apart from the SQL, so its quote needs no escaping. The table
// is temporary and goes away with the connection, so runs don't see each other's rows.
TEST(WinPostgres, RowGoesThereAndBack)
{
    const char* address = std::getenv("TESSARO_TEST_PG");
    ASSERT_NE(address, nullptr);
    // PQconnectdb hands back an object even when connecting fails, and that too needs PQfinish; so
    // it is owned before its status is checked.
    Connection db(PQconnectdb(address), &PQfinish);
    ASSERT_EQ(PQstatus(db.get()), CONNECTION_OK) << PQerrorMessage(db.get());
    // Tells the server that the bytes sent and expected are UTF-8, whatever the environment's
    // default encoding is.
    ASSERT_EQ(PQsetClientEncoding(db.get(), "UTF8"), 0);

    Result made(PQexec(db.get(), "create temporary table attempts(id text primary key, serial text)"), &PQclear);
    ASSERT_EQ(PQresultStatus(made.get()), PGRES_COMMAND_OK) << PQerrorMessage(db.get());
    // Ten bytes: five in ASCII, two for the é and three for the 日.
    const std::string serial = "TS-'0\xc3\xa9\xe6\x97\xa5"; // TS-'0é日
    const char* values[] = {"r1", serial.c_str()};
    // With no types given the server infers them from the columns; with no lengths or formats each
    // value is a null-terminated text. The last 0 asks for the result as text.
    Result put(PQexecParams(db.get(), "insert into attempts values($1, $2)", 2, nullptr, values, nullptr, nullptr, 0),
               &PQclear);
    ASSERT_EQ(PQresultStatus(put.get()), PGRES_COMMAND_OK) << PQerrorMessage(db.get());

    const char* id[] = {"r1"};
    Result got(PQexecParams(db.get(), "select serial from attempts where id = $1", 1, nullptr, id, nullptr, nullptr, 0),
               &PQclear);
    ASSERT_EQ(PQresultStatus(got.get()), PGRES_TUPLES_OK) << PQerrorMessage(db.get());
    ASSERT_EQ(PQntuples(got.get()), 1);
    EXPECT_EQ(std::string(PQgetvalue(got.get(), 0, 0)), serial);
}

// The link's waits on its socket go through Winsock: connecting, sending in one
// transaction and reading the answer all end within the push's bound.
TEST(WinPostgres, HistoryRowsArePushed)
{
    namespace fs = std::filesystem;
    using namespace tessaro::records;
    const char* address = std::getenv("TESSARO_TEST_PG");
    ASSERT_NE(address, nullptr);
    const fs::path file = fs::temp_directory_path() / ("tessaro-push-" + std::to_string(::GetCurrentProcessId())) /
                          "history.sqlite";
    std::error_code ec;
    fs::remove_all(file.parent_path(), ec);
    std::string error;
    auto store = HistoryStore::Open(file, error);
    ASSERT_TRUE(store) << error;
    Record r;
    r.id = NewRecordId().value_or("");
    r.startedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    r.host = HostName();
    r.user = "bench";
    r.serial = "TS-\xc3\xa9";
    ASSERT_TRUE(store->Insert(r, error)) << error;
    tessaro::RecordEnd end;
    end.outcome = tessaro::RecordOutcome::Written;
    end.blocksWritten = 39;
    // The end is given twice and has to agree: 1000 ms after the start, and 1.0 as seconds.
    ASSERT_TRUE(store->Close(r.id, r.startedMs + 1000, 1.0, end, error)) << error;

    PushOptions options;
    options.bound = std::chrono::seconds(20);
    const PushResult pushed = PushPending(*store, address, options);
    EXPECT_TRUE(pushed.ok) << pushed.error;
    EXPECT_EQ(pushed.sent, 1);
    EXPECT_EQ(pushed.waiting, 0);
    // Closes the history file; Windows would not let the folder be removed with it open.
    store.reset();

    // A second connection sees only what was committed, so finding the row proves that the push
    // finished its transaction.
    Connection db(PQconnectdb(address), &PQfinish);
    ASSERT_EQ(PQstatus(db.get()), CONNECTION_OK) << PQerrorMessage(db.get());
    // The row stays on the server after the test. Selecting by this run's new id keeps rows of
    // earlier runs out of the count.
    const char* id[] = {r.id.c_str()};
    Result got(PQexecParams(db.get(),
                            "select serial, outcome, blocks_written from tessaro_update_records where id = $1", 1,
                            nullptr, id, nullptr, nullptr, 0),
               &PQclear);
    ASSERT_EQ(PQresultStatus(got.get()), PGRES_TUPLES_OK) << PQerrorMessage(db.get());
    ASSERT_EQ(PQntuples(got.get()), 1);
    EXPECT_EQ(std::string(PQgetvalue(got.get(), 0, 0)), "TS-\xc3\xa9");
    EXPECT_EQ(std::string(PQgetvalue(got.get(), 0, 1)), "written");
    // Results were asked for as text, so the number 39 arrives as the string "39".
    EXPECT_EQ(std::string(PQgetvalue(got.get(), 0, 2)), "39");
    fs::remove_all(file.parent_path(), ec);
}

} // namespace
