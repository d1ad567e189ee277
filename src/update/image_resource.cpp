/*
 * Reads the embedded image through Qt's resource system and passes its bytes to LoadImage for
 * checking and unscrambling.
 */
#include "update/image_resource.h"

#include <QByteArray>
#include <QFile>

namespace tessaro {

std::optional<std::vector<std::uint8_t>> EmbeddedImageBytes()
{
    QFile file(QString::fromLatin1(kEmbeddedImagePath));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray data = file.readAll();
    return std::vector<std::uint8_t>(data.begin(), data.end());
}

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

}  // namespace tessaro
