/*
 * Checks the word-wise CRC and the write code derived from a CPU identity against a simple
 * bytewise CRC. The two agree once the four bytes of each word are reversed, so the tests reverse
 * the input for the reference.
 */
#include "update/write_code.h"

#include <gtest/gtest.h>

#include <array>
#include <string_view>
#include <vector>

namespace tessaro::test {
namespace {

// Plain bytewise CRC-32/MPEG-2, the reference the word-wise form must agree with.
std::uint32_t Mpeg2(const std::vector<std::uint8_t>& bytes)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t b : bytes) {
        // The byte enters at the top and is shifted out to the left. It is widened first, as an
        // int could overflow from 0x80 on.
        crc ^= std::uint32_t(b) << 24;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

TEST(Crc32Words, NothingGivesTheStartValue)
{
    EXPECT_EQ(Crc32Words({}, 0), 0xFFFFFFFFu);
}

TEST(Crc32Words, MatchesMpeg2OverWordReversedBytes)
{
    constexpr std::string_view check = "123456789";
    ASSERT_EQ(Mpeg2({check.begin(), check.end()}), 0x0376E6E7u) << "the reference itself";

    const std::vector<std::vector<std::uint8_t>> inputs = {
        {0x01, 0x02, 0x03, 0x04},
        {0x2B, 0x00, 0x31, 0x00, 0x11, 0x51, 0x34, 0x33, 0x38, 0x34, 0x30, 0x36},
        {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0x80, 0, 0, 0x01},
    };
    for (const auto& in : inputs) {
        std::vector<std::uint8_t> reversed;
        // Reads four bytes at a time, so input lengths must be multiples of 4.
        for (std::size_t i = 0; i < in.size(); i += 4)
            reversed.insert(reversed.end(), {in[i + 3], in[i + 2], in[i + 1], in[i]});
        EXPECT_EQ(Crc32Words(in, static_cast<std::uint16_t>(in.size())), Mpeg2(reversed));
    }
}

TEST(WriteCode, HighHalfOfTheCrcOverTheMixedWords)
{
    // w0 = 1, w1 = 2, w2 = 4: mixed words 3, 6, 5.
    const std::array<std::uint8_t, 12> id = {1, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0};
    // Pairs of words are mixed: 1 with 2, 2 with 4, and 4 with 1.
    const std::array<std::uint8_t, 12> mixed = {3, 0, 0, 0, 6, 0, 0, 0, 5, 0, 0, 0};
    EXPECT_EQ(WriteCodeFromIdentity(id), Crc32Words(mixed, 12) >> 16);
    EXPECT_EQ(WriteCodeFromIdentity(id), Mpeg2({0, 0, 0, 3, 0, 0, 0, 6, 0, 0, 0, 5}) >> 16);
}

} // namespace
} // namespace tessaro::test
