// The embedded image where the build compiles it into the program as an array.
#include "update/image_resource.h"

#include <cstddef>

namespace tessaro {
namespace embedded {
// Generated from the image file by the build.
extern const std::uint8_t kBiosImage[];
extern const std::size_t kBiosImageSize;
} // namespace embedded

std::optional<std::vector<std::uint8_t>> EmbeddedImageBytes()
{
    return std::vector<std::uint8_t>(embedded::kBiosImage, embedded::kBiosImage + embedded::kBiosImageSize);
}

} // namespace tessaro
