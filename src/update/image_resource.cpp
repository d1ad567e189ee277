#include "update/image_resource.h"

namespace tessaro {

ImageLoadResult LoadEmbeddedImage(std::uint8_t k1, std::uint8_t k2)
{
    const auto bytes = EmbeddedImageBytes();
    if (!bytes) {
        ImageLoadResult result;
        result.error = std::string(kImageMissingText);
        return result;
    }
    // The stream in the result keeps its own copy, so the local bytes may go when this returns.
    return LoadImage(*bytes, k1, k2);
}

} // namespace tessaro
