#include "update/image_resource.h"

#include <gtest/gtest.h>

#include "image_file.h"

namespace tessaro {
namespace {

// Also shows that the resource, built into a static library, reaches the executable.
TEST(EmbeddedImage, IsTheConfiguredImageFile)
{
    const auto embedded = EmbeddedImageBytes();
    ASSERT_TRUE(embedded.has_value());
    const auto file = ReadTestFile(TESSARO_TEST_EMBEDDED_IMAGE);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(*embedded, file);

    const auto loaded = LoadEmbeddedImage();
    ASSERT_TRUE(loaded) << loaded.error;
    EXPECT_EQ(loaded.image->stream.Position(), 0u);
    EXPECT_EQ(loaded.image->stream.Size(), file.size());
}

// The shipped sample must be what the image tool makes with this build's keys;
// after a change of TESSARO_K1/K2 it has to be written anew ("tessaro-imagetool sample").
TEST(SampleImage, ShippedFileIsCurrent)
{
    const auto file = ReadTestFile(TESSARO_TEST_SAMPLE_IMAGE);
    ASSERT_EQ(file.size(), kSampleImageSize);
    EXPECT_EQ(file, MakeSampleImage());

    const ImageHeader header = DescrambleHeader(file);
    EXPECT_EQ(ImageTitle(header), "TESSARO - Update v1.3.0");
    EXPECT_EQ(header.EndOffset(), kImageFlashOffset + kSampleImageSize);
}

} // namespace
} // namespace tessaro
