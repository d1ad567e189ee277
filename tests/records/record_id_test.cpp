// Names of new records: what the history file and the server are given.
#include "records/record_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace tessaro::records {
namespace {

TEST(RecordId, IsAFreshVersionFourUuidInLowerCase)
{
    // The server's column is a uuid; the text is the form every record so far has.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 256; ++i) {
        const auto id = NewRecordId();
        ASSERT_TRUE(id);
        EXPECT_TRUE(std::regex_match(*id, form)) << *id;
        seen.insert(*id);
    }
    EXPECT_EQ(seen.size(), 256u);
}

} // namespace
} // namespace tessaro::records
