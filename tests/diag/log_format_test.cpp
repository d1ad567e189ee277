#include "diag/log_format.h"

#include <gtest/gtest.h>

#include <climits>
#include <numeric>

namespace {

using tessaro::HexDumpLines;

std::vector<std::uint8_t> Ramp(std::size_t count, std::uint8_t first)
{
    std::vector<std::uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

struct DumpCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits or underscores.
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> lines;
};

class HexDumpTable : public ::testing::TestWithParam<DumpCase> {};

TEST_P(HexDumpTable, GivesExactLines)
{
    const DumpCase& c = GetParam();
    EXPECT_EQ(HexDumpLines(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size())), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, HexDumpTable,
    ::testing::Values(DumpCase{"Empty", {}, {}},
                      DumpCase{"OneByte", {0x41}, {"0000:  41 .. .. .. .. .. .. .. .. .. .. .. .. .. .. ..  A"}},
                      DumpCase{"FullLine",
                               Ramp(16, 0x30),
                               {"0000:  30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F  0123456789:;<=>?"}},
                      DumpCase{"SeventeenBytes",
                               Ramp(17, 0x30),
                               {"0000:  30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F  0123456789:;<=>?",
                                "0010:  40 .. .. .. .. .. .. .. .. .. .. .. .. .. .. ..  @"}},
                      DumpCase{"InputReport64",
                               Ramp(64, 0x00),
                               {"0000:  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  ................",
                                "0010:  10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F  ................",
                                "0020:  20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F   !\"#$%&'()*+,-./",
                                "0030:  30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F  0123456789:;<=>?"}},
                      DumpCase{"WorkedExample",
                               {0x02, 0x00, 0xF2, 0x41, 0x7E, 0x20},
                               {"0000:  02 00 F2 41 7E 20 .. .. .. .. .. .. .. .. .. ..  ...A. "}},
                      // Printable runs from 0x20 to 0x7D only; digits are upper case.
                      DumpCase{"CharacterBoundaries",
                               {0x1F, 0x20, 0x7D, 0x7E, 0xAB},
                               {"0000:  1F 20 7D 7E AB .. .. .. .. .. .. .. .. .. .. ..  . }.."}}),
    [](const auto& instance) { return std::string(instance.param.name); });

// The offset part takes 6 characters, the cells 16 times 3, and the gap 2, which makes 56. Six
// bytes then give 62 and sixteen give 72.
TEST(HexDump, LineLengths)
{
    const auto six = Ramp(6, 0x41);
    EXPECT_EQ(HexDumpLines(six.data(), 6).at(0).size(), 62u);
    const auto full = Ramp(16, 0x41);
    EXPECT_EQ(HexDumpLines(full.data(), 16).at(0).size(), 72u);
}

TEST(HexDump, OffsetGrowsPastFourDigits)
{
    // 0x10001 bytes fill 0x1000 rows and leave one byte for another. Row 0xFFF starts at FFF0,
    // still four digits, and the last row starts at 10000, where the offset widens instead of
    // wrapping.
    const std::vector<std::uint8_t> bytes(0x10001, 0x55);
    const auto lines = HexDumpLines(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    ASSERT_EQ(lines.size(), 0x1001u);
    EXPECT_EQ(lines[0xFFF].substr(0, 6), "FFF0: ");
    EXPECT_EQ(lines.back(), "10000:  55 .. .. .. .. .. .. .. .. .. .. .. .. .. .. ..  U");
}

// A null pointer gives no rows even with a count of 16, so the count alone must not lead to a
// read.
TEST(HexDump, NoDataGivesNoLine)
{
    EXPECT_TRUE(HexDumpLines(nullptr, 16).empty());
}

TEST(FormatNumber, PlainDecimal)
{
    EXPECT_EQ(tessaro::FormatNumber(0), "0");
    EXPECT_EQ(tessaro::FormatNumber(-5), "-5");
    EXPECT_EQ(tessaro::FormatNumber(26), "26");
    // The smallest value has no positive counterpart in 32 bits, so formatting by negating first
    // would overflow.
    EXPECT_EQ(tessaro::FormatNumber(INT32_MIN), "-2147483648");
    EXPECT_EQ(tessaro::FormatNumber(1000000), "1000000");
}

} // namespace
