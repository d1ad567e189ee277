#pragma once
// The firmware image the tool installs ("Bios"): its scrambled 32-byte header,
// the read-only stream the flash update reads it through, and a maker of
// synthetic images for tests, the image tool and simulated devices.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"

namespace tessaro {

// Image byte k goes to flash offset kImageFlashOffset + k.
inline constexpr std::uint32_t kImageFlashOffset = 0x2000;
inline constexpr std::size_t kImageBlockSize = 256;
inline constexpr std::size_t kHeaderSize = 32;
// Where the mask windows and the scrambled header sit in the image.
inline constexpr std::size_t kMaskWindowC = 0x0C0;
inline constexpr std::size_t kMaskWindowD = 0x0D0;
inline constexpr std::size_t kMaskWindowE = 0x0E0;
inline constexpr std::size_t kScrambledHeaderOffset = 0x100;
// Shortest image that holds the windows and the header (0x120 = 288 bytes).
inline constexpr std::size_t kMinImageSize = kScrambledHeaderOffset + kHeaderSize;
// Where a plain header keeps the Bios info text, and how long that text may be.
inline constexpr std::size_t kBiosTextOffset = 16;
inline constexpr std::size_t kBiosTextSize = 16;

inline constexpr std::uint8_t kDefaultK1 = static_cast<std::uint8_t>(TESSARO_K1);
inline constexpr std::uint8_t kDefaultK2 = static_cast<std::uint8_t>(TESSARO_K2);

// The descrambled header. Only bytes 4, 5 and 8..11 mean anything to the tool.
struct ImageHeader {
    std::array<std::uint8_t, kHeaderSize> bytes{};

    std::uint8_t Major() const { return bytes[4]; }
    std::uint8_t Minor() const { return bytes[5]; }
    // Flash offset (from the flash base) where writing stops, exclusive.
    // Bytes 8..11 little-endian; the top byte is ignored.
    std::uint32_t EndOffset() const;
};

// Restores the header from image bytes 0x0C0..0x11F. The image must hold at least
// kMinImageSize bytes; a shorter one yields an all-zero header.
ImageHeader DescrambleHeader(std::span<const std::uint8_t> image, std::uint8_t k1 = kDefaultK1,
                             std::uint8_t k2 = kDefaultK2);

// Writes `plain` scrambled into image bytes 0x100..0x11F, using the windows already
// in the image. Returns false (and leaves the image alone) when it is too short.
bool ScrambleHeader(std::span<std::uint8_t> image, const std::array<std::uint8_t, kHeaderSize>& plain,
                    std::uint8_t k1 = kDefaultK1, std::uint8_t k2 = kDefaultK2);

// "TESSARO - Update v1.A.0": the image version in upper-case hex, third number 0.
std::string ImageTitle(const ImageHeader& header);
// "v1.A"
std::string ImageVersionLabel(const ImageHeader& header);

// Read-only stream over a private copy of the image bytes, so it depends on no
// outside buffer. The position is not bounded by the size: every ReadBlock moves
// it by a whole block, also for the short last block and for blocks past the end,
// so "position + 256 before each block" tracks the flash offset being written.
class ImageStream {
public:
    ImageStream() = default;
    explicit ImageStream(std::span<const std::uint8_t> bytes);

    std::size_t Size() const { return bytes_.size(); }
    std::size_t Position() const { return position_; }
    void Seek(std::size_t position) { position_ = position; }
    void Rewind() { position_ = 0; }
    std::span<const std::uint8_t> Bytes() const { return bytes_; }

    // Copies the image bytes at the position into `out`, fills the rest of the block
    // with 0xFF, and advances the position by 256. Returns how many image bytes were
    // copied (0 when the position is at or past the end).
    std::size_t ReadBlock(std::span<std::uint8_t, kImageBlockSize> out);

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t position_ = 0;
};

// The opened image: stream at position 0, descrambled header.
struct LoadedImage {
    ImageStream stream;
    ImageHeader header;
};

struct ImageLoadResult {
    std::optional<LoadedImage> image; // set on success
    std::string error;                // set on failure

    explicit operator bool() const { return image.has_value(); }
};

inline constexpr std::string_view kImageMissingText = "Bios image is missing";

// Opens an image: checks its length ("Bios image is too short (N bytes, at least
// 288 needed)") and descrambles its header without moving the stream.
ImageLoadResult LoadImage(std::span<const std::uint8_t> bytes, std::uint8_t k1 = kDefaultK1,
                          std::uint8_t k2 = kDefaultK2);

// A deterministic image of `length` pseudo-random bytes (same seed, same bytes)
// whose header holds the version, the end offset and `biosText` (cut to 16
// characters, zero-padded), scrambled with k1/k2. An image shorter than
// kMinImageSize has no room for a header and comes back as plain random bytes.
std::vector<std::uint8_t> MakeSyntheticImage(std::size_t length, std::uint8_t major, std::uint8_t minor,
                                             std::uint32_t endOffset, std::string_view biosText, std::uint32_t seed,
                                             std::uint8_t k1 = kDefaultK1, std::uint8_t k2 = kDefaultK2);

// The sample image shipped with the tool (firmware/tessaro-bios-sample.bin).
inline constexpr std::size_t kSampleImageSize = 9788;
inline constexpr std::uint8_t kSampleMajor = 1;
inline constexpr std::uint8_t kSampleMinor = 3;
inline constexpr std::uint32_t kSampleEndOffset = kImageFlashOffset + kSampleImageSize;
inline constexpr std::string_view kSampleBiosText = "TESSARO BIOS";
inline constexpr std::uint32_t kSampleSeed = 0x7E55A20u;
std::vector<std::uint8_t> MakeSampleImage(std::uint8_t k1 = kDefaultK1, std::uint8_t k2 = kDefaultK2);

} // namespace tessaro
