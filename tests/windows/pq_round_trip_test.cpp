// libpq as built for Windows, against a real PostgreSQL server: a row with texts
// that need care (a quote, characters outside ASCII) goes there and back as
// parameters. The server's address comes from TESSARO_TEST_PG (pq_round_trip.sh).
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

TEST(WinPostgres, RowGoesThereAndBack)
{
    const char* address = std::getenv("TESSARO_TEST_PG");
    ASSERT_NE(address, nullptr);
    Connection db(PQconnectdb(address), &PQfinish);
    ASSERT_EQ(PQstatus(db.get()), CONNECTION_OK) << PQerrorMessage(db.get());
    ASSERT_EQ(PQsetClientEncoding(db.get(), "UTF8"), 0);

    Result made(PQexec(db.get(), "create temporary table attempts(id text primary key, serial text)"), &PQclear);
    ASSERT_EQ(PQresultStatus(made.get()), PGRES_COMMAND_OK) << PQerrorMessage(db.get());
    const std::string serial = "TS-'0\xc3\xa9\xe6\x97\xa5"; // TS-'0é日
    const char* values[] = {"r1", serial.c_str()};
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

} // namespace
