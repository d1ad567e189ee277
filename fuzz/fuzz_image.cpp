// The image header and the block reader over arbitrary images: shorter than the
// header, any header contents, end offsets far past the image. Nothing is read
// outside the image (it sits in a buffer of exactly its size), every block holds
// the image's bytes and 0xFF after its end, and a header scrambled into an image
// descrambles to itself.
//
// Input: scrambler keys k1 and k2, a stream position for a far seek (8 bytes),
// then the image.
#include "update/firmware_image.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

[[noreturn]] void Fail(const char* what, int line)
{
    std::fprintf(stderr, "fuzz_image.cpp:%d: fuzz check failed: %s\n", line, what);
    std::abort();
}
#define FUZZ_CHECK(cond) ((cond) ? (void)0 : Fail(#cond, __LINE__))

using namespace tessaro;

// Reads blocks from `position` on and checks each against the image; at most
// `count` of them.
void CheckBlocks(ImageStream& stream, std::span<const std::uint8_t> image, std::size_t position, std::size_t count)
{
    stream.Seek(position);
    std::array<std::uint8_t, kImageBlockSize> block;
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t at = stream.Position();
        block.fill(0x5A);
        const std::size_t copied = stream.ReadBlock(block);
        const std::size_t want = at < image.size() ? std::min(kImageBlockSize, image.size() - at) : 0;
        FUZZ_CHECK(copied == want);
        FUZZ_CHECK(std::equal(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(copied),
                              image.begin() + static_cast<std::ptrdiff_t>(std::min(at, image.size()))));
        FUZZ_CHECK(std::all_of(block.begin() + static_cast<std::ptrdiff_t>(copied), block.end(),
                               [](std::uint8_t b) { return b == 0xFF; }));
        constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
        FUZZ_CHECK(stream.Position() == (at > kMax - kImageBlockSize ? kMax : at + kImageBlockSize));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 10)
        return 0;
    const std::uint8_t k1 = data[0], k2 = data[1];
    std::size_t farPosition = 0;
    for (int i = 0; i < 8; ++i)
        farPosition |= static_cast<std::size_t>(data[2 + i]) << (8 * i);
    // Exactly the image's size on the heap, so a read past its end is reported.
    const std::vector<std::uint8_t> image(data + 10, data + size);

    const ImageLoadResult loaded = LoadImage(image, k1, k2);
    if (image.size() < kMinImageSize) {
        FUZZ_CHECK(!loaded && loaded.error == "Bios image is too short (" + std::to_string(image.size()) +
                                                  " bytes, at least 288 needed)");
        FUZZ_CHECK(DescrambleHeader(image, k1, k2).bytes == ImageHeader{}.bytes);
        std::vector<std::uint8_t> copy = image;
        FUZZ_CHECK(!ScrambleHeader(copy, {}, k1, k2) && copy == image);
        ImageStream stream(image);
        CheckBlocks(stream, image, 0, image.size() / kImageBlockSize + 3);
        return 0;
    }
    FUZZ_CHECK(loaded && loaded.error.empty());
    LoadedImage img = *loaded.image;
    FUZZ_CHECK(img.stream.Position() == 0 && img.stream.Size() == image.size());
    FUZZ_CHECK(img.header.bytes == DescrambleHeader(image, k1, k2).bytes);
    FUZZ_CHECK(img.header.EndOffset() <= 0xFFFFFF);
    FUZZ_CHECK(ImageVersionLabel(img.header).size() <= 6 && ImageTitle(img.header).size() <= 25);

    // The update's walk: blocks from 0x2000 up to the end offset, the last ones past
    // the image's end when the offset says so (bounded, the offset can say 16 MB).
    const std::uint32_t end = img.header.EndOffset();
    const std::size_t blocks = end > kImageFlashOffset
                                   ? (end - kImageFlashOffset + kImageBlockSize - 1) / kImageBlockSize
                                   : 0;
    CheckBlocks(img.stream, image, 0, std::min(blocks, image.size() / kImageBlockSize + 3));
    CheckBlocks(img.stream, image, farPosition, 2);

    // Scrambling a header into the image and reading it back gives that header,
    // and touches only the header's 32 bytes.
    std::array<std::uint8_t, kHeaderSize> plain;
    std::copy_n(image.rbegin(), kHeaderSize, plain.begin());
    std::vector<std::uint8_t> copy = image;
    FUZZ_CHECK(ScrambleHeader(copy, plain, k1, k2));
    FUZZ_CHECK(DescrambleHeader(copy, k1, k2).bytes == plain);
    FUZZ_CHECK(std::equal(copy.begin(), copy.begin() + kScrambledHeaderOffset, image.begin()));
    FUZZ_CHECK(std::equal(copy.begin() + kMinImageSize, copy.end(), image.begin() + kMinImageSize));
    return 0;
}
