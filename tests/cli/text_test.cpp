// The text and number forms the command line writes: what scripts and spreadsheets
// read, so each must stay as it has always come out.
#include "cli/json_text.h"
#include "cli/text.h"

#include <gtest/gtest.h>

namespace tessaro::cli {
namespace {

// Well-formed sequences pass unchanged, including an embedded NUL. In a malformed one the
// replacement is made byte by byte, not once for the sequence: the three bytes of an encoded
// surrogate give three characters.
TEST(ValidUtf8, EachStrayByteBecomesOneReplacementCharacter)
{
    // U+FFFD in UTF-8, so one bad input byte grows to three bytes of output.
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string bytes, utf8;
    } cases[] = {
        {"TESSARO-\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80", "TESSARO-\xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"T\xFF\xC3", "T" + r + r}, // a stray byte, a sequence cut at the end
        {"\xED\xA0\x80"
         "A\xE2\x82",
         r + r + r + "A" + r + r},           // a surrogate; a cut sequence
        {"\xC0\xAF", r + r},                 // overlong
        {"\xF4\x90\x80\x80", r + r + r + r}, // beyond U+10FFFF
        {"\xE2\x82"
         "A",
         r + r + "A"}, // the byte after a broken sequence is read afresh
        {std::string("nul\0", 4), std::string("nul\0", 4)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ValidUtf8(c.bytes), c.utf8) << c.bytes;
}

// ParseInt takes decimal digits with one optional sign and blanks around them. Whatever else is
// left over, or a value beyond int such as 99999999999, gives no value instead of a partial or
// clipped one.
TEST(Numbers, ArgumentsAndWrittenFormsKeepTheirRules)
{
    const struct {
        const char* text;
        std::optional<int> value;
    } ints[] = {{"12", 12},
                {" 3 ", 3},
                {"+1", 1},
                {"-2", -2},
                {"", std::nullopt},
                {"two", std::nullopt},
                {"1x", std::nullopt},
                {"+-1", std::nullopt},
                {"99999999999", std::nullopt},
                {"0x10", std::nullopt}};
    for (const auto& c : ints)
        EXPECT_EQ(ParseInt(c.text), c.value) << c.text;

    // An exact half goes away from zero (printf would make 0.25 "0.2").
    const struct {
        double value;
        int decimals;
        const char* text;
    } fixed[] = {{0.25, 1, "0.3"},  {1.25, 1, "1.3"},           {0.15, 1, "0.1"}, {0.0625, 3, "0.063"},
                 {9.96, 1, "10.0"}, {123456.75, 1, "123456.8"}, {2, 3, "2.000"},  {0, 1, "0.0"}};
    // 0.25 and 0.0625 are exact in binary and therefore true halves, which round up here. 0.15 is
    // stored slightly below the half and so gives 0.1. In 9.96 the carry adds a digit in front.
    for (const auto& c : fixed)
        EXPECT_EQ(Fixed(c.value, c.decimals), c.text) << c.value;

    // Whole values carry no decimal point, and fractions show just the digits needed. The switch
    // to an exponent lies between 1e15, written out in full, and 1e16.
    const struct {
        double value;
        const char* text;
    } numbers[] = {{2, "2"},
                   {0.1, "0.1"},
                   {1e-05, "1e-05"},
                   {100000, "100000"},
                   {1e15, "1000000000000000"},
                   {1e16, "1e+16"},
                   {123456.789, "123456.789"},
                   {1.875, "1.875"}};
    for (const auto& c : numbers)
        EXPECT_EQ(JsonNumber(c.value), c.text) << c.value;
}

TEST(JsonText, KeepsTheLayoutScriptsRead)
{
    // The keys are put in as z, a, m, b and must come out sorted.
    Json document = Json::object();
    document["z"] = Json::array();
    document["a"] = Json::object();
    document["m"] = Json::array({1, 0.5, nullptr, "t\x1B\"\\"});
    document["b"] = Json::object({{"k", true}});
    EXPECT_EQ(IndentedJson(document), "{\n"
                                      "    \"a\": {\n"
                                      "    },\n"
                                      "    \"b\": {\n"
                                      "        \"k\": true\n"
                                      "    },\n"
                                      "    \"m\": [\n"
                                      "        1,\n"
                                      "        0.5,\n"
                                      "        null,\n"
                                      "        \"t\\u001b\\\"\\\\\"\n"
                                      "    ],\n"
                                      "    \"z\": [\n"
                                      "    ]\n"
                                      "}");
    EXPECT_EQ(CompactJson(document), "{\"a\":{},\"b\":{\"k\":true},\"m\":[1,0.5,null,\"t\\u001b\\\"\\\\\"],\"z\":[]}");
}

TEST(Folding, LetterCaseOfDeviceTextsIsIgnoredBeyondAscii)
{
    EXPECT_TRUE(EqualFolded("tessaro-\xC3\xA4", "TESSARO-\xC3\x84"));
    EXPECT_TRUE(EqualFolded("\xC5\xA1", "\xC5\xA0")); // s and S caron
    EXPECT_FALSE(EqualFolded("abc", "abd"));
    // The two code points, D7 and F7, differ by 0x20 just as Latin-1 letter pairs do, so folding
    // by that bit alone would wrongly match them.
    EXPECT_FALSE(EqualFolded("\xC3\x97", "\xC3\xB7")); // the multiplication and division signs are no pair
    // The capital of the last character, U+0178, lies outside Latin-1; digits stay as they are.
    EXPECT_EQ(Upper("2b00ff\xC3\xBF"), "2B00FF\xC5\xB8");
}

} // namespace
} // namespace tessaro::cli
