#include "update/firmware_image.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <random>

namespace tessaro {

namespace {

// Formats two version bytes; the texts are short enough for the buffer.
std::string FormatVersion(const char* format, unsigned major, unsigned minor)
{
    char text[48];
    std::snprintf(text, sizeof text, format, major, minor);
    return text;
}

} // namespace

std::uint32_t ImageHeader::EndOffset() const
{
    // The sample's end, 0x2000 + 9788 = 0x463C, is stored as 3C 46 00 and comes back as 0x3C |
    // 0x46 << 8.
    return static_cast<std::uint32_t>(bytes[8]) | static_cast<std::uint32_t>(bytes[9]) << 8 |
           static_cast<std::uint32_t>(bytes[10]) << 16;
}

ImageHeader DescrambleHeader(std::span<const std::uint8_t> image, std::uint8_t k1, std::uint8_t k2)
{
    ImageHeader header;
    if (image.size() < kMinImageSize)
        return header;
    for (std::size_t i = 0; i < kHeaderSize; ++i) {
        // uint8_t arithmetic wraps modulo 256 once stored back into b.
        std::uint8_t b = image[kScrambledHeaderOffset + i];
        // Undoes ScrambleHeader from its last step to its first; XOR and addition don't commute,
        // so the order matters.
        b ^= image[kMaskWindowE + i];
        b = static_cast<std::uint8_t>(b + i + k1);
        b ^= image[kMaskWindowD + i];
        // With b = 1 and i + k2 = 3, 1 - 3 is stored as 0xFE; ScrambleHeader had made that 1 from
        // 0xFE + 3 = 0x101.
        b = static_cast<std::uint8_t>(b - (i + k2));
        b ^= image[kMaskWindowC + i];
        header.bytes[i] = b;
    }
    return header;
}

bool ScrambleHeader(std::span<std::uint8_t> image, const std::array<std::uint8_t, kHeaderSize>& plain, std::uint8_t k1,
                    std::uint8_t k2)
{
    if (image.size() < kMinImageSize)
        return false;
    // The windows end at 0x100, so writing the header never changes a mask byte.
    for (std::size_t i = 0; i < kHeaderSize; ++i) {
        std::uint8_t b = plain[i];
        b ^= image[kMaskWindowC + i];
        b = static_cast<std::uint8_t>(b + i + k2);
        b ^= image[kMaskWindowD + i];
        b = static_cast<std::uint8_t>(b - (i + k1));
        b ^= image[kMaskWindowE + i];
        image[kScrambledHeaderOffset + i] = b;
    }
    return true;
}

std::string ImageTitle(const ImageHeader& header)
{
    return FormatVersion("TESSARO - Update v%X.%X.0", header.Major(), header.Minor());
}

std::string ImageVersionLabel(const ImageHeader& header)
{
    return FormatVersion("v%X.%X", header.Major(), header.Minor());
}

ImageStream::ImageStream(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

std::size_t ImageStream::ReadBlock(std::span<std::uint8_t, kImageBlockSize> out)
{
    std::size_t copied = 0;
    if (position_ < bytes_.size()) {
        copied = std::min(kImageBlockSize, bytes_.size() - position_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), copied, out.begin());
    }
    // The sample's 9788 bytes fill 38 blocks; the 39th copies 60 bytes and pads 196.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(copied), out.end(), std::uint8_t{0xFF});
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    // Stops at the largest value instead of wrapping: after a Seek near it, a wrapped position
    // could fall inside the image and hand out its bytes again.
    position_ = position_ > kMax - kImageBlockSize ? kMax : position_ + kImageBlockSize;
    return copied;
}

ImageLoadResult LoadImage(std::span<const std::uint8_t> bytes, std::uint8_t k1, std::uint8_t k2)
{
    ImageLoadResult result;
    if (bytes.size() < kMinImageSize) {
        result.error = "Bios image is too short (" + std::to_string(bytes.size()) + " bytes, at least " +
                       std::to_string(kMinImageSize) + " needed)";
        return result;
    }
    // The header comes from the bytes themselves, so the stream stays at 0.
    result.image = LoadedImage{ImageStream(bytes), DescrambleHeader(bytes, k1, k2)};
    return result;
}

std::vector<std::uint8_t> MakeSyntheticImage(std::size_t length, std::uint8_t major, std::uint8_t minor,
                                             std::uint32_t endOffset, std::string_view biosText, std::uint32_t seed,
                                             std::uint8_t k1, std::uint8_t k2)
{
    // mt19937's output sequence is fixed by the standard, so images match on every platform.
    std::mt19937 random(seed);
    std::vector<std::uint8_t> image(length);
    for (auto& b : image)
        b = static_cast<std::uint8_t>(random() >> 24);
    if (length < kMinImageSize)
        return image;

    std::array<std::uint8_t, kHeaderSize> plain{};
    plain[4] = major;
    plain[5] = minor;
    for (std::size_t i = 0; i < 4; ++i)
        plain[8 + i] = static_cast<std::uint8_t>(endOffset >> (8 * i));
    const std::size_t textLength = std::min(biosText.size(), kBiosTextSize);
    std::copy_n(biosText.begin(), textLength, plain.begin() + kBiosTextOffset);
    ScrambleHeader(image, plain, k1, k2);
    return image;
}

std::vector<std::uint8_t> MakeSampleImage(std::uint8_t k1, std::uint8_t k2)
{
    return MakeSyntheticImage(kSampleImageSize, kSampleMajor, kSampleMinor, kSampleEndOffset, kSampleBiosText,
                              kSampleSeed, k1, k2);
}

} // namespace tessaro
