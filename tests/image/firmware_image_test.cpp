#include "update/firmware_image.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

namespace tessaro {
namespace {

// The hand-computed bytes below hold for this key pair only; changing either value means working
// them out again.
constexpr std::uint8_t kK1 = 0x5A;
constexpr std::uint8_t kK2 = 0xC3;

// Every window byte holds its own offset, so a mix-up of windows shows.
std::vector<std::uint8_t> OffsetPatternImage()
{
    // The shortest image that still has room for the header, which takes up its last bytes. The
    // header area stays zero until a test fills it.
    std::vector<std::uint8_t> image(kMinImageSize, 0);
    for (std::size_t j = kMaskWindowC; j < kScrambledHeaderOffset; ++j)
        image[j] = static_cast<std::uint8_t>(j);
    return image;
}

TEST(DescrambleHeader, MatchesHandComputedBytes)
{
    auto image = OffsetPatternImage();
    // Worked by hand through the six steps with K1 = 0x5A, K2 = 0xC3.
    image[0x100] = 0x00; // -> 0xE7
    image[0x104] = 0x1E; // -> 0x01
    image[0x105] = 0x06; // -> 0x0A
    const ImageHeader header = DescrambleHeader(image, kK1, kK2);
    EXPECT_EQ(header.bytes[0], 0xE7);
    EXPECT_EQ(header.Major(), 0x01);
    EXPECT_EQ(header.Minor(), 0x0A);
}

TEST(ScrambleHeader, WritesHandComputedBytes)
{
    // Same pattern and keys as the reading test, so the expected bytes are its inputs: 0x01 at
    // header byte 4 must become 0x1E again, and 0x0A at byte 5 must become 0x06.
    auto image = OffsetPatternImage();
    std::array<std::uint8_t, kHeaderSize> plain{};
    plain[4] = 0x01;
    plain[5] = 0x0A;
    ASSERT_TRUE(ScrambleHeader(image, plain, kK1, kK2));
    EXPECT_EQ(image[0x104], 0x1E);
    EXPECT_EQ(image[0x105], 0x06);
}

struct KeyPair {
    std::uint8_t k1;
    std::uint8_t k2;
};

class HeaderRoundTrip : public ::testing::TestWithParam<KeyPair> {};

TEST_P(HeaderRoundTrip, RestoresPlainHeaderAndTouchesOnlyHeaderBytes)
{
    const auto [k1, k2] = GetParam();
    auto image = MakeSyntheticImage(0x300, 0, 0, 0, "", 42, k1, k2);
    const auto before = image;
    std::array<std::uint8_t, kHeaderSize> plain;
    std::iota(plain.begin(), plain.end(), std::uint8_t{0xF0}); // wraps through 0xFF and 0x00

    ASSERT_TRUE(ScrambleHeader(image, plain, k1, k2));
    EXPECT_EQ(DescrambleHeader(image, k1, k2).bytes, plain);
    for (std::size_t j = 0; j < image.size(); ++j) {
        if (j < kScrambledHeaderOffset || j >= kMinImageSize) {
            ASSERT_EQ(image[j], before[j]) << "byte " << j;
        }
    }
    // Another key pair does not read the header back.
    EXPECT_NE(DescrambleHeader(image, static_cast<std::uint8_t>(k1 + 1), k2).bytes, plain);
    EXPECT_NE(DescrambleHeader(image, k1, static_cast<std::uint8_t>(k2 + 1)).bytes, plain);
}

INSTANTIATE_TEST_SUITE_P(Keys, HeaderRoundTrip,
                         ::testing::Values(KeyPair{kK1, kK2}, KeyPair{0x00, 0x00}, KeyPair{0xFF, 0xFF},
                                           KeyPair{kK2, kK1}));

TEST(ScrambleHeader, RefusesImageWithoutRoomForHeader)
{
    // One byte short, at 287. A refusal must leave every byte as it was, and reading such an image
    // gives a default header instead of reaching past its end.
    std::vector<std::uint8_t> image(kMinImageSize - 1, 0x55);
    EXPECT_FALSE(ScrambleHeader(image, {}));
    EXPECT_TRUE(std::all_of(image.begin(), image.end(), [](std::uint8_t b) { return b == 0x55; }));
    EXPECT_EQ(DescrambleHeader(image).bytes, ImageHeader{}.bytes);
}

TEST(ImageVersion, TitleAndLabelUseUpperCaseHexWithoutLeadingZeros)
{
    struct Case {
        std::uint8_t major, minor;
        const char* title;
        const char* label;
    };
    const Case cases[] = {
        {0x01, 0x0A, "TESSARO - Update v1.A.0", "v1.A"},
        {0x1F, 0x10, "TESSARO - Update v1F.10.0", "v1F.10"},
        {0x00, 0x00, "TESSARO - Update v0.0.0", "v0.0"},
        {0xFF, 0xAB, "TESSARO - Update vFF.AB.0", "vFF.AB"},
    };
    for (const Case& c : cases) {
        const auto loaded = LoadImage(MakeSyntheticImage(0x400, c.major, c.minor, 0x2400, "", 7));
        ASSERT_TRUE(loaded);
        EXPECT_EQ(ImageTitle(loaded.image->header), c.title);
        EXPECT_EQ(ImageVersionLabel(loaded.image->header), c.label);
    }
}

TEST(ImageHeader, EndOffsetIgnoresTopByte)
{
    struct Case {
        std::uint32_t stored, expected;
    };
    // Only the low 24 bits count: 0x7F00463C gives 0x463C, and 0xFFFFFFFF gives 0xFFFFFF.
    const Case cases[] = {{0x0000463C, 0x463C}, {0x7F00463C, 0x463C}, {0xFFFFFFFF, 0xFFFFFF}, {0x01002100, 0x2100}};
    for (const Case& c : cases) {
        const ImageHeader header = DescrambleHeader(MakeSyntheticImage(0x400, 1, 0, c.stored, "", 3));
        EXPECT_EQ(header.EndOffset(), c.expected) << std::hex << c.stored;
    }
}

TEST(SyntheticImage, IsDeterministicAndCarriesBiosText)
{
    const auto a = MakeSyntheticImage(1000, 1, 2, 0x23E8, "0123456789ABCDEFXYZ", 99);
    EXPECT_EQ(a, MakeSyntheticImage(1000, 1, 2, 0x23E8, "0123456789ABCDEFXYZ", 99));
    EXPECT_NE(a, MakeSyntheticImage(1000, 1, 2, 0x23E8, "0123456789ABCDEFXYZ", 100));

    const ImageHeader header = DescrambleHeader(a);
    const std::string text(header.bytes.begin() + kBiosTextOffset, header.bytes.end());
    EXPECT_EQ(text, "0123456789ABCDEF"); // cut to the 16 bytes there are

    const ImageHeader shortText = DescrambleHeader(MakeSyntheticImage(1000, 1, 2, 0, "BIOS", 99));
    const std::array<std::uint8_t, 16> expected{'B', 'I', 'O', 'S'};
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), shortText.bytes.begin() + kBiosTextOffset));
}

TEST(LoadImage, RejectsImagesTooShortForHeader)
{
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, kMinImageSize - 1}) {
        const auto result = LoadImage(std::vector<std::uint8_t>(size, 0));
        EXPECT_FALSE(result);
        EXPECT_EQ(result.error, "Bios image is too short (" + std::to_string(size) + " bytes, at least 288 needed)");
    }
    EXPECT_TRUE(LoadImage(std::vector<std::uint8_t>(kMinImageSize, 0)));
}

TEST(LoadImage, LeavesStreamAtStartOverCopyOfBytes)
{
    auto bytes = MakeSyntheticImage(0x300, 1, 3, 0x2300, "", 5);
    const auto original = bytes;
    auto result = LoadImage(bytes);
    ASSERT_TRUE(result);
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0}); // the stream owns its copy

    ImageStream& stream = result.image->stream;
    EXPECT_EQ(stream.Position(), 0u);
    EXPECT_EQ(stream.Size(), original.size());
    std::array<std::uint8_t, kImageBlockSize> block{};
    EXPECT_EQ(stream.ReadBlock(block), kImageBlockSize);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), original.begin()));
}

// Reads the way the flash update does: one block per 256 flash bytes up to the end offset.
TEST(ImageStream, FillsPartialAndTrailingBlocksWithFF)
{
    constexpr std::size_t kLength = 600;                     // two whole blocks and 88 bytes
    constexpr std::uint32_t kEnd = kImageFlashOffset + 1024; // one block wholly past the image
    const auto image = MakeSyntheticImage(kLength, 1, 0, kEnd, "", 11);
    ImageStream stream(image);

    std::vector<std::uint8_t> written;
    std::vector<std::size_t> copied, progress;
    std::array<std::uint8_t, kImageBlockSize> block{};
    for (std::uint32_t offset = kImageFlashOffset; offset < kEnd; offset += kImageBlockSize) {
        progress.push_back(stream.Position() + kImageBlockSize);
        copied.push_back(stream.ReadBlock(block));
        written.insert(written.end(), block.begin(), block.end());
    }

    EXPECT_EQ(copied, (std::vector<std::size_t>{256, 256, 88, 0}));
    EXPECT_EQ(progress, (std::vector<std::size_t>{256, 512, 768, 1024}));
    EXPECT_EQ(stream.Position(), 1024u);
    ASSERT_EQ(written.size(), 1024u);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), written.begin()));
    EXPECT_TRUE(std::all_of(written.begin() + kLength, written.end(), [](std::uint8_t b) { return b == 0xFF; }));

    stream.Rewind();
    EXPECT_EQ(stream.Position(), 0u);
    stream.ReadBlock(block);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), image.begin()));
}

} // namespace
} // namespace tessaro
